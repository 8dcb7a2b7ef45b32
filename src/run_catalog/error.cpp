/*
 * Builds each kind of CatalogError, setting its display text and only the fields that kind
 * carries: the SQLite code and raw text for Database, the path for InvalidRoot and Io, and the OS
 * text or message in detail for Io and Monitor.
 */
#include "run_catalog/error.hpp"

#include "run_catalog/text.hpp"
#include "sqlite/error.hpp"

namespace zorvane::run_catalog {

CatalogError CatalogError::database(const sqlite::Error& error) { return database(error.code(), error.what()); }

CatalogError CatalogError::database(int sqlite_code, const std::string& text) {
  CatalogError e(Kind::Database, "catalog database error: " + text);
  e.sqlite_code_ = sqlite_code;
  // detail keeps SQLite's text without the "catalog database error: " prefix.
  e.detail_ = text;
  return e;
}

// Carries no code, path or detail.
CatalogError CatalogError::lock_poisoned() { return CatalogError(Kind::LockPoisoned, "catalog lock was poisoned"); }

CatalogError CatalogError::invalid_root(const std::filesystem::path& path) {
  CatalogError e(Kind::InvalidRoot, "run root must be an accessible directory: " + path_text(path));
  e.path_ = path;
  return e;
}

CatalogError CatalogError::io(const std::filesystem::path& path, const std::string& os_error) {
  CatalogError e(Kind::Io, "failed to access " + path_text(path) + ": " + os_error);
  e.path_ = path;
  e.detail_ = os_error;
  return e;
}

CatalogError CatalogError::invalid_source() {
  return CatalogError(Kind::InvalidSource, "run source id and name must not be empty");
}

CatalogError CatalogError::monitor(const std::string& message) {
  CatalogError e(Kind::Monitor, "failed to start run catalog monitor: " + message);
  e.detail_ = message;
  return e;
}

}  // namespace zorvane::run_catalog
