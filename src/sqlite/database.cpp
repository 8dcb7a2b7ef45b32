#include "sqlite/database.hpp"

#include "sqlite/error.hpp"
#include "sqlite/statement.hpp"

#include <stdexcept>
#include <utility>

namespace zorvane::sqlite {

namespace {

void require_word(std::string_view text) {
  // Empty text fails. Example: "journal_mode" and "WAL" pass, but "WAL;" fails on the ';'.
  bool ok = !text.empty();
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    ok = ok && word;
  }
  if (!ok) {
    throw std::invalid_argument("pragma name or value is not a plain word: " + std::string(text));
  }
}

std::string first_text(Statement& statement) {
  std::string value;
  if (statement.step()) {
    value = statement.column_text(0);
  }
  while (statement.step()) {
  }
  return value;
}

}  // namespace

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    // close() first so the old handle is not leaked; release() empties `other`, so its destructor
    // does nothing.
    db_ = other.release();
  }
  return *this;
}

Database Database::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    throw Error(SQLITE_CANTOPEN, "path contains an interior NUL byte");
  }
  sqlite3* handle = nullptr;
  std::string owned(path);
  int rc = sqlite3_open_v2(owned.c_str(), &handle, flags, nullptr);
  // Wrapped before the check because sqlite3_open_v2 may return a handle even on failure; db's
  // destructor closes it as the throw unwinds.
  Database db(handle);
  if (rc != SQLITE_OK) {
    throw last_error(handle, rc);
  }
  sqlite3_extended_result_codes(handle, 1);
  return db;
}

sqlite3* Database::release() { return std::exchange(db_, nullptr); }

void Database::close() noexcept {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    int code = sqlite3_extended_errcode(db_);
    // The extended code is used only when its low byte matches rc, as in last_error. Example: rc
    // SQLITE_CONSTRAINT with extended SQLITE_CONSTRAINT_UNIQUE reports the extended code.
    throw Error((code & 0xff) == (rc & 0xff) ? code : rc, text);
  }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Database::busy_timeout(std::chrono::milliseconds timeout) {
  check(db_, sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())));
}

std::int64_t Database::pragma_int(std::string_view name) {
  require_word(name);
  Statement statement(*this, "PRAGMA " + std::string(name));
  return statement.step() ? statement.column_int64(0) : 0;
}

std::string Database::set_pragma(std::string_view name, std::string_view value) {
  require_word(name);
  require_word(value);
  Statement statement(*this, "PRAGMA " + std::string(name) + " = " + std::string(value));
  return first_text(statement);
}

std::string Database::set_pragma(std::string_view name, std::int64_t value) {
  require_word(name);
  Statement statement(*this, "PRAGMA " + std::string(name) + " = " + std::to_string(value));
  return first_text(statement);
}

}  // namespace zorvane::sqlite
