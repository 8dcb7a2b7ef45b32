#pragma once

#include "error/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::sqlite {
class Error;
}

namespace zorvane::run_catalog {

// The error of every catalog operation. what() is the display text.
class CatalogError : public error::Error {
 public:
  enum class Kind { Database, LockPoisoned, InvalidRoot, Io, InvalidSource, Monitor };

  // "catalog database error: {}" with SQLite's text (or a fixed text of ours).
  static CatalogError database(const sqlite::Error& error);
  static CatalogError database(int sqlite_code, const std::string& text);
  // "catalog lock was poisoned"
  static CatalogError lock_poisoned();
  // "run root must be an accessible directory: {}"
  static CatalogError invalid_root(const std::filesystem::path& path);
  // "failed to access {}: {}"
  static CatalogError io(const std::filesystem::path& path, const std::string& os_error);
  // "run source id and name must not be empty"
  static CatalogError invalid_source();
  // "failed to start run catalog monitor: {}"
  static CatalogError monitor(const std::string& message);

  Kind kind() const { return kind_; }
  // The SQLite extended result code of a Database error.
  std::optional<int> sqlite_code() const { return sqlite_code_; }
  // The path of an InvalidRoot or Io error.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The carried value: SQLite's text, the OS error text, or the monitor's message.
  const std::string& detail() const { return detail_; }

 private:
  CatalogError(Kind kind, const std::string& display) : error::Error(display), kind_(kind) {}

  Kind kind_;
  std::optional<int> sqlite_code_;
  std::optional<std::filesystem::path> path_;
  std::string detail_;
};

}  // namespace zorvane::run_catalog
