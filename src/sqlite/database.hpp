#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::sqlite {

// One SQLite connection, closed on destruction. Move-only.
class Database {
 public:
  Database() = default;
  // Takes ownership of an open handle (as sqlite3_open_v2 gives it).
  explicit Database(sqlite3* handle) : db_(handle) {}
  ~Database() { close(); }
  Database(Database&& other) noexcept : db_(other.release()) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens `path` with the given SQLITE_OPEN_* flags and turns on extended result codes.
  // Throws Error; a path with an interior NUL byte fails with SQLITE_CANTOPEN.
  static Database open(std::string_view path, int flags);

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  // Gives up ownership of the handle without closing it.
  sqlite3* release();
  // Closes the connection; unfinished statements are finalised by their owners later
  // (sqlite3_close_v2 defers the close until then).
  void close() noexcept;

  // Runs a batch of statements that take no parameters (schema scripts, BEGIN, COMMIT).
  // Never pass text that came from outside the program: bind it through a Statement.
  void exec(const char* sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  void busy_timeout(std::chrono::milliseconds timeout);

  // PRAGMA helpers. The pragma name and value are program constants; they are checked to be
  // plain words (letters, digits, '_', '-') and std::invalid_argument is thrown otherwise.
  // Reads `PRAGMA name` and returns the first column of its first row as an integer.
  std::int64_t pragma_int(std::string_view name);
  // Runs `PRAGMA name = value` and returns the first column of its first row as text (empty
  // when the pragma answers no row).
  std::string set_pragma(std::string_view name, std::string_view value);
  std::string set_pragma(std::string_view name, std::int64_t value);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zorvane::sqlite
