#pragma once

#include "run_catalog/error.hpp"
#include "run_catalog/records.hpp"
#include "run_catalog/run_row.hpp"
#include "run_catalog/scan.hpp"
#include "sqlite/database.hpp"
#include "sqlite/error.hpp"
#include "sqlite/transaction.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorvane::run_catalog {

// The open run catalog: one SQLite connection behind one lock. Shared by its owners; the
// connection closes with the last of them. Every operation throws CatalogError.
//
// Writers run one deferred transaction each and raise the revision by exactly one when they
// changed at least one row. An operation cut short by an unexpected exception (anything but
// CatalogError or an SQLite error) poisons the lock: every later operation then fails with
// "catalog lock was poisoned".
class RunCatalog {
 public:
  // Opens or creates the catalog file, creating its folder.
  static std::shared_ptr<RunCatalog> open(const std::filesystem::path& path);
  // Prepares an open connection (pragmas, migration, local source) and takes it over.
  static std::shared_ptr<RunCatalog> from_connection(sqlite::Database db);

  RunCatalog(const RunCatalog&) = delete;
  RunCatalog& operator=(const RunCatalog&) = delete;

  const std::string& local_source_id() const { return local_source_id_; }

  // ---- local roots and scanning ----
  // Registers a folder (made canonical) as a local root and returns the canonical path. Does not
  // scan; tell the monitor that the roots changed.
  std::filesystem::path register_local_root(const std::filesystem::path& folder);
  // Removes a local root and its runs; `removed` counts the runs deleted.
  ScanReport unregister_local_root(const std::filesystem::path& folder);
  // The stored paths of the local roots, oldest first.
  std::vector<std::string> local_roots();
  // One pass: reads the roots, walks them without the lock, applies the results.
  ScanReport scan_local();
  // Writes the scans of one pass in one transaction. Scans of roots that are no longer
  // registered are skipped, so a pass that raced with a removal leaves no rows behind.
  ScanReport apply_scans(const std::vector<RootScan>& scans);

  // ---- snapshot ----
  CatalogSnapshot snapshot();

  // ---- remote sources ----
  void register_remote_root(std::string_view source_id, std::string_view path);
  std::set<std::string> remote_roots(std::string_view source_id);
  void replace_remote_source(std::string_view source_id, std::string_view name, bool connected,
                             const std::vector<RunRow>& runs);
  void retain_remote_sources(const std::vector<std::string>& source_ids);
  void clear_remote_sources();
  void mark_remote_sources_disconnected();

 private:
  friend struct RunCatalogTestAccess;

  // The local roots' stored paths, oldest first; the caller holds the lock.
  std::vector<std::string> read_local_roots(sqlite::Database& db) const;

  RunCatalog(sqlite::Database db, std::string local_source_id)
      : db_(std::move(db)), local_source_id_(std::move(local_source_id)) {}

  // Runs f(db) under the lock; SQLite failures become Database errors.
  template <typename F>
  auto locked(F&& f) -> std::invoke_result_t<F&, sqlite::Database&> {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      throw CatalogError::lock_poisoned();
    }
    try {
      return f(db_);
    } catch (const CatalogError&) {
      throw;
    } catch (const sqlite::Error& e) {
      throw CatalogError::database(e);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Runs f(db) under the lock inside one deferred transaction, committed when f returns and
  // rolled back when it throws.
  template <typename F>
  auto write(F&& f) -> std::invoke_result_t<F&, sqlite::Database&> {
    return locked([&](sqlite::Database& db) {
      sqlite::Transaction transaction(db);
      if constexpr (std::is_void_v<std::invoke_result_t<F&, sqlite::Database&>>) {
        f(db);
        transaction.commit();
      } else {
        auto result = f(db);
        transaction.commit();
        return result;
      }
    });
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  sqlite::Database db_;
  std::string local_source_id_;
};

// The canonical form of an existing folder, or InvalidRoot naming `path`.
std::filesystem::path canonical_directory(const std::filesystem::path& path);
// The canonical form when the path resolves, else the path itself when absolute, else
// InvalidRoot naming `path`.
std::filesystem::path normalize_existing_or_absolute(const std::filesystem::path& path);

}  // namespace zorvane::run_catalog
