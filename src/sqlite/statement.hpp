#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::sqlite {

class Database;

// One prepared statement, finalised on destruction. Parameters are bound, never spliced into
// the SQL text. Parameter indexes start at 1, column indexes at 0.
class Statement {
 public:
  // Prepares the first statement of `sql`. Throws Error.
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding by position. Texts and blobs are copied by SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind_blob(int index, std::span<const std::byte> value);
  Statement& bind_null(int index);
  // An absent optional binds NULL.
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Binding by name (":name", "@name", "$name" or "?NNN", with its prefix). An unknown name
  // throws Error with SQLITE_RANGE.
  int parameter_index(const char* name) const;
  template <typename T>
  Statement& bind(const char* name, const T& value) {
    return bind(parameter_index(name), value);
  }

  // Runs one step: true when a row is ready, false when the statement is done. Throws Error.
  bool step();
  // Steps to the end and returns the rows changed (for INSERT, UPDATE and DELETE).
  std::int64_t run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // NULL reads as the empty text.
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::vector<std::byte> column_blob(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace zorvane::sqlite
