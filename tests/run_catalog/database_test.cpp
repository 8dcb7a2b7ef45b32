#include "catalog_support.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "test_support/temp_dir.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::run_catalog {
namespace {

namespace fs = std::filesystem;
using test::RawDb;
using vocabulary::RunRoot;

// A fixed local source id, so migration tests can check that it is kept.
constexpr const char* kLocalId = "0b4cbd31-2ee5-4f0b-9f3c-2d9f0c8a7e11";

// The tables of an older catalog file, with the columns that version had.
void create_old_catalog(const fs::path& path, int version) {
  RawDb db(path);
  // Only version 2 and later have is_connected, so the inserts below differ by that one value.
  const std::string connected_column = version >= 2 ? ", is_connected INTEGER NOT NULL DEFAULT 0" : "";
  db.exec(
      "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE sources (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "is_local INTEGER NOT NULL DEFAULT 0" +
      connected_column +
      ");"
      "CREATE TABLE run_roots (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,"
      " path TEXT NOT NULL, added_at_ms INTEGER NOT NULL, PRIMARY KEY (source_id, path));"
      "CREATE TABLE runs (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,"
      " locator TEXT NOT NULL, root_path TEXT NOT NULL, run_id TEXT NOT NULL, name TEXT,"
      " group_name TEXT, status TEXT, started_at TEXT, ended_at TEXT,"
      " schema_version INTEGER NOT NULL, modified_at_ms INTEGER NOT NULL,"
      " size_bytes INTEGER NOT NULL, indexed_at_ms INTEGER NOT NULL,"
      " PRIMARY KEY (source_id, locator));"
      "CREATE INDEX runs_group_order ON runs(group_name COLLATE NOCASE, started_at DESC);");
  // The revision is stored as text. After migration the snapshot reports 5.
  db.exec(std::string("INSERT INTO metadata VALUES ('revision', '5'), ('local_source_id', '") + kLocalId + "');");
  if (version >= 2) {
    db.exec(std::string("INSERT INTO sources VALUES ('") + kLocalId +
            "', 'Old name', 1, 0),"
            "('connection:a', 'Laptop', 0, 1);");
  } else {
    db.exec(std::string("INSERT INTO sources VALUES ('") + kLocalId +
            "', 'Old name', 1),"
            "('connection:a', 'Laptop', 0);");
  }
  // The remote run has a NULL name, which the ordering check after migration relies on.
  db.exec(std::string("INSERT INTO run_roots VALUES ('") + kLocalId +
          "', '/runs', 1);"
          "INSERT INTO runs VALUES ('" +
          kLocalId +
          "', '/runs/a/run.json', '/runs', 'a', 'A',"
          " NULL, 'complete', NULL, NULL, 2, 1, 10, 1),"
          "('connection:a', 'r1', '/remote', 'r1', NULL, NULL, 'running', NULL, NULL, 2, 0, 0, 1);");
  // user_version is what the catalog reads as the file's schema version.
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(CatalogDatabase, NewFileInAMissingFolder) {
  zorvane::test::TempDir dir;
  const fs::path path = dir / "state" / "deeper" / "catalog.sqlite3";
  auto catalog = RunCatalog::open(path);
  // A new file gets a fresh local source id in lowercase, hyphenated v4 form.
  EXPECT_TRUE(util::is_lower_hyphenated_v4(catalog->local_source_id()));

  CatalogSnapshot snapshot = catalog->snapshot();
  EXPECT_EQ(snapshot.revision, 0u);
  ASSERT_EQ(snapshot.sources.size(), 1u);
  EXPECT_EQ(snapshot.sources[0], (SourceSummary{catalog->local_source_id(), "This machine", true, true}));
  EXPECT_TRUE(snapshot.roots.empty());
  EXPECT_TRUE(snapshot.runs.empty());

  RawDb raw(path);
  // A new file is stamped with schema version 3 and opened in WAL journal mode.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 3);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT value FROM metadata WHERE key = 'revision'"), "0");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'runs_group_order'"), 1);
}

TEST(CatalogDatabase, ReopeningKeepsIdentityAndRestoresTheLocalSource) {
  zorvane::test::TempDir dir;
  const fs::path path = dir / "catalog.sqlite3";
  std::string id = RunCatalog::open(path)->local_source_id();
  {
    RawDb raw(path);
    // Renames the local source and clears its flag. Reopening restores both, but keeps the id.
    raw.exec("UPDATE sources SET name = 'Renamed', is_connected = 0");
  }
  auto catalog = RunCatalog::open(path);
  EXPECT_EQ(catalog->local_source_id(), id);
  CatalogSnapshot snapshot = catalog->snapshot();
  EXPECT_EQ(snapshot.revision, 0u);
  EXPECT_EQ(snapshot.sources, (std::vector<SourceSummary>{{id, "This machine", true, true}}));
}

TEST(CatalogDatabase, MigratesEveryOlderVersionInPlace) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    zorvane::test::TempDir dir;
    const fs::path path = dir / "catalog.sqlite3";
    create_old_catalog(path, version);

    auto catalog = RunCatalog::open(path);
    EXPECT_EQ(catalog->local_source_id(), kLocalId);
    RawDb raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 3);
    // Migration drops the status column, leaves outcome NULL and sets activity to 'unknown' on
    // every run.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM runs WHERE outcome IS NOT NULL"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM runs WHERE activity = 'unknown'"), 2);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'status'"), 0);

    CatalogSnapshot snapshot = catalog->snapshot();
    EXPECT_EQ(snapshot.revision, 5u);
    // Version 1 had no flag: the remote source starts disconnected; version 2 keeps its own.
    EXPECT_EQ(snapshot.sources, (std::vector<SourceSummary>{{kLocalId, "This machine", true, true},
                                                            {"connection:a", "Laptop", false, version == 2}}));
    EXPECT_EQ(snapshot.roots, (std::vector<RunRoot>{{kLocalId, "/runs"}}));
    ASSERT_EQ(snapshot.runs.size(), 2u);
    // Runs without a name come first.
    EXPECT_EQ(snapshot.runs[0].source_catalog_id, "r1");
    EXPECT_EQ(snapshot.runs[1].run_file, "/runs/a/run.json");
    EXPECT_EQ(snapshot.runs[1].name, "A");
  }
}

TEST(CatalogDatabase, RefusesFilesItCannotMigrateAndLeavesThemAlone) {
  zorvane::test::TempDir dir;
  struct Case {
    const char* name;
    const char* setup;
    const char* error;
  };
  // "newer" has a higher user_version than this code knows. "clash" has version 0 but already
  // holds a metadata table, so creating the schema collides.
  const Case cases[] = {
      {"newer", "CREATE TABLE t (x); PRAGMA user_version = 4;", "catalog database error: Query is not read-only"},
      {"clash", "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
       "catalog database error: table metadata already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".sqlite3");
    RawDb(path).exec(c.setup);
    try {
      RunCatalog::open(path);
      FAIL() << "open should fail";
    } catch (const CatalogError& e) {
      EXPECT_EQ(e.kind(), CatalogError::Kind::Database);
      EXPECT_STREQ(e.what(), c.error);
    }
    RawDb raw(path);
    // The one table the setup made is still the only one, so a failed open leaves no partial
    // schema behind.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 1);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), std::string(c.name) == "newer" ? 4 : 0);
  }

  // A negative version is opened as it is, without a migration.
  const fs::path negative = dir / "negative.sqlite3";
  // A negative user_version is opened as it is: no migration runs, and the old status column
  // remains.
  create_old_catalog(negative, 2);
  RawDb(negative).exec("PRAGMA user_version = -1");
  auto catalog = RunCatalog::open(negative);
  EXPECT_EQ(RawDb(negative).integer("PRAGMA user_version"), -1);
  EXPECT_EQ(RawDb(negative).integer("SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'status'"), 1);
}

TEST(CatalogDatabase, OpenFailures) {
  zorvane::test::TempDir dir;
  zorvane::test::write_file(dir / "file", "x");
  try {
    // A path component is a regular file, so creating the folders fails with EEXIST, reported as
    // an Io error that names the first folder that could not be made.
    RunCatalog::open(dir / "file" / "sub" / "catalog.sqlite3");
    FAIL() << "open should fail";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Kind::Io);
    EXPECT_EQ(std::string(e.what()),
              "failed to access " + (dir / "file" / "sub").string() + ": File exists (os error 17)");
  }
  // A path with an embedded NUL byte is refused.
  EXPECT_THROW(RunCatalog::open(std::string("a\0b", 3)), CatalogError);
  try {
    RunCatalog::open(dir.path());  // a folder is no database file
    FAIL() << "open should fail";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Kind::Database);
  }
}

TEST(CatalogDatabase, PoisonedLockFailsEveryLaterOperation) {
  zorvane::test::TempDir dir;
  auto catalog = RunCatalog::open(dir / "catalog.sqlite3");
  // poison throws from inside locked(). From then on, every operation on this catalog fails with
  // LockPoisoned, including snapshot, register_local_root and clear_remote_sources.
  RunCatalogTestAccess::poison(*catalog);
  try {
    catalog->snapshot();
    FAIL() << "snapshot should fail";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Kind::LockPoisoned);
    EXPECT_STREQ(e.what(), "catalog lock was poisoned");
  }
  EXPECT_THROW(catalog->register_local_root(dir.path()), CatalogError);
  EXPECT_THROW(catalog->clear_remote_sources(), CatalogError);
  // A fresh open is not poisoned.
  EXPECT_EQ(RunCatalog::open(dir / "catalog.sqlite3")->snapshot().revision, 0u);
}

TEST(CatalogHelpers, CatalogIdIsNameBasedAndOrderSensitive) {
  // catalog_id is a name-based version 5 UUID, so the same pair always gives the same id, and
  // swapping the arguments changes it.
  const std::string id = catalog_id("a", "b");
  EXPECT_EQ(id, catalog_id("a", "b"));
  EXPECT_NE(id, catalog_id("b", "a"));
  auto parsed = util::Uuid::parse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 5);
  // The top two bits of byte 8 are 10, the RFC 4122 variant.
  EXPECT_EQ(parsed->bytes()[8] & 0xc0, 0x80);
  // uuid5(NAMESPACE_URL, "zorvane-run://a/b")
  EXPECT_EQ(id, "741ea0f3-3b59-5a13-a61e-9a9ae1f083fe");
}

TEST(CatalogHelpers, ClockTextAndRevision) {
  using namespace std::chrono;
  // Times before the epoch clamp to 0.
  EXPECT_EQ(epoch_ms(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(epoch_ms(system_clock::time_point(milliseconds(1234567))), 1234567);
  // The seconds-and-nanoseconds form also clamps: -1 s plus 999,999,999 ns is still before the
  // epoch.
  EXPECT_EQ(epoch_ms(-1, 999'999'999), 0);
  // Overflow saturates at the largest int64.
  EXPECT_EQ(epoch_ms(std::numeric_limits<std::int64_t>::max() / 10, 0), std::numeric_limits<std::int64_t>::max());
  // 2 s plus 345,678,901 ns gives 2345 ms, truncated rather than rounded.
  EXPECT_EQ(epoch_ms(2, 345'678'901), 2345);
  EXPECT_GT(now_ms(), 1'600'000'000'000);

  // nonempty trims Unicode whitespace at both ends, including the ideographic space and the
  // no-break space, and keeps inner spaces. Blank, empty and missing text all give none.
  EXPECT_EQ(nonempty(std::optional<std::string>("  word \t")), "word");
  EXPECT_EQ(nonempty(std::optional<std::string>("\u3000 x y\u00a0")), "x y");
  EXPECT_EQ(nonempty(std::optional<std::string>("   ")), std::nullopt);
  EXPECT_EQ(nonempty(std::optional<std::string>("")), std::nullopt);
  EXPECT_EQ(nonempty(std::optional<std::string>()), std::nullopt);

  // parse_revision accepts an optional '+' followed by digits only, up to the u64 maximum.
  // Anything else, including a sign alone, spaces, a minus sign or a value one past the maximum,
  // gives 0.
  const std::pair<std::optional<std::string>, std::uint64_t> revisions[] = {
      {"+7", 7},
      {"7", 7},
      {"-1", 0},
      {"7x", 0},
      {" 7", 0},
      {"+", 0},
      {"", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {std::nullopt, 0}};
  for (const auto& [text, value] : revisions) {
    EXPECT_EQ(parse_revision(text), value) << text.value_or("(none)");
  }

  // A byte that is not valid UTF-8 comes out as the Unicode replacement character.
  EXPECT_EQ(path_text(fs::path(std::string("/a/\xff/b"))), "/a/\xef\xbf\xbd/b");
}

}  // namespace
}  // namespace zorvane::run_catalog
