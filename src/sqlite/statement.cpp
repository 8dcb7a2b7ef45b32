/*
 * Implements Statement over sqlite3_stmt: preparing, binding, stepping and reading columns. Every
 * failure goes through last_error on the connection handle copied at construction, so the error
 * carries the connection's extended code when it matches.
 */
#include "sqlite/statement.hpp"

#include "sqlite/database.hpp"
#include "sqlite/error.hpp"

#include <climits>
#include <utility>

namespace zorvane::sqlite {

Statement::Statement(Database& db, std::string_view sql) : db_(db.handle()) {
  // sqlite3_prepare_v2 takes the length as an int, so longer text cannot be passed to it.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    throw Error(SQLITE_TOOBIG, "statement text is too long");
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    throw last_error(db_, rc);
  }
  // Text that is empty or holds only comments prepares with a null statement; it is refused here
  // so a constructed Statement has a handle.
  if (stmt_ == nullptr) {
    throw Error(SQLITE_MISUSE, "statement text holds no statement");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from object keeps a null handle, which sqlite3_finalize accepts, so its destructor
// does nothing.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) {
    throw last_error(db_, rc);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away right after the call.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A null pointer would bind NULL; an empty blob must stay a zero-length blob.
  static const std::byte empty{};
  const void* data = value.empty() ? &empty : value.data();
  check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

int Statement::parameter_index(const char* name) const {
  int index = sqlite3_bind_parameter_index(stmt_, name);
  // sqlite3_bind_parameter_index returns 0 for an unknown name; 0 is never valid because indexes
  // start at 1.
  if (index == 0) {
    throw Error(SQLITE_RANGE, std::string("unknown statement parameter ") + name);
  }
  return index;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // The error is read before the reset, while the connection still holds this step's message.
  Error error = last_error(db_, rc);
  // Leave the statement reusable; reset repeats the error code, which we already have.
  sqlite3_reset(stmt_);
  throw error;
}

std::int64_t Statement::run() {
  while (step()) {
  }
  // sqlite3_changes64 counts the last INSERT, UPDATE or DELETE on the connection, so after a
  // SELECT it returns an earlier statement's count.
  return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    return {};
  }
  // The length from sqlite3_column_bytes, read after sqlite3_column_text, keeps embedded NUL
  // bytes.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // Checked first because column_text and column_int64 turn NULL into empty text and 0.
  if (column_is_null(column)) {
    return std::nullopt;
  }
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) {
    return std::nullopt;
  }
  return column_int64(column);
}

std::vector<std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // A zero-length blob also yields a null pointer, so both an empty blob and NULL read as an empty
  // vector.
  if (data == nullptr) {
    return {};
  }
  return std::vector<std::byte>(data, data + size);
}

}  // namespace zorvane::sqlite
