/*
 * Adds, removes and lists the local source's root folders in run_roots, storing each as the UTF-8
 * text of its canonical path. Registering needs an existing directory. Unregistering also accepts
 * an absolute path that no longer exists, so a deleted folder can still be dropped along with its
 * runs. Both go through write and raise the revision only when a row was actually inserted or
 * deleted.
 */
#include "run_catalog/catalog.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "sqlite/statement.hpp"

#include <system_error>

namespace zorvane::run_catalog {

namespace fs = std::filesystem;

fs::path canonical_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // Symlinks and relative parts are resolved first, so two spellings of one folder map to one
  // stored row.
  if (ec || !fs::is_directory(canonical, ec) || ec) {
    throw CatalogError::invalid_root(path);
  }
  return canonical;
}

fs::path normalize_existing_or_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) {
    return canonical;
  }
  // A vanished folder cannot be canonicalized, so an absolute path is used as given and matches
  // only a row stored under exactly that text.
  if (path.is_absolute()) {
    return path;
  }
  throw CatalogError::invalid_root(path);
}

fs::path RunCatalog::register_local_root(const fs::path& folder) {
  const fs::path canonical = canonical_directory(folder);
  const std::string text = path_text(canonical);
  write([&](sqlite::Database& db) {
    sqlite::Statement insert(db, "INSERT OR IGNORE INTO run_roots (source_id, path, added_at_ms) VALUES (?1, ?2, ?3)");
    insert.bind(1, local_source_id_).bind(2, text).bind(3, now_ms());
    // INSERT OR IGNORE changes no row for a root already registered, so registering it again
    // leaves the revision alone.
    if (insert.run() > 0) {
      bump_revision(db);
    }
  });
  return canonical;
}

ScanReport RunCatalog::unregister_local_root(const fs::path& folder) {
  const std::string text = path_text(normalize_existing_or_absolute(folder));
  return write([&](sqlite::Database& db) {
    sqlite::Statement delete_root(db, "DELETE FROM run_roots WHERE source_id = ?1 AND path = ?2");
    const std::int64_t roots = delete_root.bind(1, local_source_id_).bind(2, text).run();
    // Runs are matched by their stored root_path, the root text the scan wrote into each row, not
    // by a locator prefix.
    sqlite::Statement delete_runs(db, "DELETE FROM runs WHERE source_id = ?1 AND root_path = ?2");
    const std::int64_t runs = delete_runs.bind(1, local_source_id_).bind(2, text).run();
    if (roots + runs > 0) {
      bump_revision(db);
    }
    ScanReport report;
    // Only run rows are counted as removed; the deleted root row is not, and indexed stays 0.
    report.removed = static_cast<std::size_t>(runs);
    return report;
  });
}

std::vector<std::string> RunCatalog::local_roots() {
  return locked([&](sqlite::Database& db) { return read_local_roots(db); });
}

std::vector<std::string> RunCatalog::read_local_roots(sqlite::Database& db) const {
  sqlite::Statement select(db, "SELECT path FROM run_roots WHERE source_id = ?1 ORDER BY added_at_ms, path");
  select.bind(1, local_source_id_);
  std::vector<std::string> roots;
  while (select.step()) {
    roots.push_back(select.column_text(0));
  }
  return roots;
}

}  // namespace zorvane::run_catalog
