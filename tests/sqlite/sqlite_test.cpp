#include "sqlite/sqlite.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane::sqlite {
namespace {

// Read-write plus create, so opening a path that does not exist yet makes the file; the read-only
// reopen in the file test passes its own flag instead.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

Database memory() {
  Database db = Database::open(":memory:", kFlags);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, n INTEGER)");
  return db;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros only compile in functions returning void, so a
// failed step is recorded and column_int64 is still reached.
std::int64_t count(Database& db) {
  Statement s(db, "SELECT count(*) FROM t");
  EXPECT_TRUE(s.step());
  return s.column_int64(0);
}

TEST(SqliteStatement, BindsAndReadsEveryKindByIndexAndName) {
  Database db = memory();
  Statement insert(db, "INSERT INTO t (id, name, data, n) VALUES (?1, :name, ?3, ?4)");
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{0xff}, std::byte{7}};
  // The name text looks like SQL, but it goes in as a bound parameter, so it is stored and read
  // back unchanged. The bind calls chain: :name is bound by name, ?1 and ?3 by index.
  insert.bind(1, 1).bind(":name", std::string("a'; DROP TABLE t; --")).bind_blob(3, bytes);
  // An empty optional binds NULL, which column_optional_int64 later reports as nullopt.
  insert.bind(4, std::optional<std::int64_t>{});
  EXPECT_EQ(insert.run(), 1);
  // reset() lets the same prepared statement run again. The second row binds an int64 id, a NULL
  // name through an empty optional<string>, and an empty blob.
  insert.reset();
  insert.bind(1, std::int64_t{2}).bind(":name", std::optional<std::string>{}).bind_blob(3, {});
  insert.bind(4, std::optional<std::int64_t>{9});
  EXPECT_EQ(insert.run(), 1);

  Statement select(db, "SELECT name, data, n FROM t ORDER BY id");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_text(0), "a'; DROP TABLE t; --");
  EXPECT_EQ(select.column_blob(1), bytes);
  EXPECT_EQ(select.column_optional_int64(2), std::nullopt);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_optional_text(0), std::nullopt);
  EXPECT_EQ(select.column_type(1), SQLITE_BLOB);  // empty blob stays a blob, not NULL
  EXPECT_TRUE(select.column_blob(1).empty());
  EXPECT_EQ(select.column_optional_int64(2), 9);
  EXPECT_FALSE(select.step());
}

TEST(SqliteStatement, ErrorsCarryExtendedCodeAndMessage) {
  Database db = memory();
  try {
    // Preparing the statement already throws, so the FAIL line is reached only if the constructor
    // accepts the unknown column.
    Statement bad(db, "SELECT nope FROM t");
    FAIL() << "prepare should fail";
  } catch (const Error& e) {
    // primary_code() is compared with the base result code, while the duplicate-key case below
    // checks code() against the extended one.
    EXPECT_EQ(e.primary_code(), SQLITE_ERROR);
    EXPECT_STREQ(e.what(), "no such column: nope");
  }

  Statement insert(db, "INSERT INTO t (id) VALUES (?1)");
  // The first run inserts id 1. After reset the binding is still 1, so the unchanged second run
  // repeats the key and fails on the primary key.
  insert.bind(1, 1).run();
  insert.reset();
  try {
    insert.run();
    FAIL() << "duplicate key should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
  }
  // The statement can be reused after a failed step.
  insert.reset();
  insert.bind(1, 2);
  EXPECT_EQ(insert.run(), 1);

  // Both an unknown parameter name and an index past the statement's single parameter throw Error
  // rather than being ignored.
  EXPECT_THROW(insert.bind(":missing", 1), Error);
  EXPECT_THROW(insert.bind(5, 1), Error);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  Database db = memory();
  {
    // Leaving the scope without commit() rolls the insert back, so the count stays 0 and no
    // transaction is open afterwards.
    Transaction tx(db);
    db.exec("INSERT INTO t (id) VALUES (1)");
  }
  EXPECT_EQ(count(db), 0);
  EXPECT_FALSE(db.in_transaction());
  try {
    Transaction tx(db, TransactionKind::Immediate);
    db.exec("INSERT INTO t (id) VALUES (1)");
    // The second insert of id 1 throws, so commit() is never reached and the unwinding Transaction
    // also undoes the first insert.
    db.exec("INSERT INTO t (id) VALUES (1)");
    tx.commit();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(count(db), 0);
  {
    Transaction tx(db);
    db.exec("INSERT INTO t (id) VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(db), 1);
  Transaction tx(db);
  tx.rollback();
  EXPECT_FALSE(db.in_transaction());
}

TEST(SqliteDatabase, OpensFilesAndSetsPragmas) {
  test::TempDir dir;
  std::string path = (dir / "db.sqlite3").string();
  {
    Database db = Database::open(path, kFlags);
    // set_pragma returns the value SQLite reports back, which is lower-case here.
    EXPECT_EQ(db.set_pragma("journal_mode", "WAL"), "wal");
    // user_version is stored in the database file, so the read-only reopen below reads 7.
    db.set_pragma("user_version", 7);
    db.busy_timeout(std::chrono::milliseconds(100));
  }
  Database db = Database::open(path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(db.pragma_int("user_version"), 7);
  EXPECT_THROW(db.set_pragma("user_version; DROP TABLE t", 1), std::invalid_argument);
  EXPECT_THROW(db.set_pragma("journal_mode", "WAL; --"), std::invalid_argument);

  // A path with an embedded NUL byte fails to open with Error.
  EXPECT_THROW(Database::open(std::string("a\0b", 3), kFlags), Error);
  try {
    // The parent directory does not exist, and SQLite's create flag does not make directories, so
    // the open fails with CANTOPEN.
    Database::open((dir / "missing" / "x.db").string(), kFlags);
    FAIL() << "open should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
  }
}

}  // namespace
}  // namespace zorvane::sqlite
