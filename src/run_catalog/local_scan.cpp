#include "run_catalog/catalog.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "sqlite/statement.hpp"

namespace zorvane::run_catalog {

ScanReport RunCatalog::scan_local() {
  std::vector<RootScan> scans;
  for (const std::string& root : local_roots()) {
    scans.push_back(scan_root(root));
  }
  return apply_scans(scans);
}

ScanReport RunCatalog::apply_scans(const std::vector<RootScan>& scans) {
  return write([&](sqlite::Database& db) {
    ScanReport report;
    std::int64_t changes = 0;
    // Roots read now, inside the transaction: a root removed while the pass walked it must not
    // get its rows back, as nothing would ever sweep them again.
    const std::vector<std::string> registered_list = read_local_roots(db);
    const std::set<std::string> registered(registered_list.begin(), registered_list.end());
    // A run under nested roots is found by both; the first root read keeps it, so the row does
    // not flip between them (and raise the revision) on every pass.
    std::set<std::string> written;

    RunRowUpsert upsert(db);

    for (const RootScan& scan : scans) {
      if (!registered.contains(scan.root_path)) {
        continue;
      }
      report.invalid.insert(report.invalid.end(), scan.invalid.begin(), scan.invalid.end());
      for (const RunRow& run : scan.runs) {
        if (!written.insert(run.locator).second) {
          continue;
        }
        changes += upsert.write(local_source_id_, run);
      }
      report.indexed += scan.runs.size();
      if (!scan.complete) {
        continue;  // what could not be examined may still be there
      }
      db.exec("CREATE TEMP TABLE IF NOT EXISTS current_scan ( locator TEXT PRIMARY KEY ) WITHOUT ROWID");
      db.exec("DELETE FROM current_scan");
      sqlite::Statement mark(db, "INSERT OR IGNORE INTO current_scan VALUES (?1)");
      for (const std::string& locator : scan.seen) {
        mark.reset();
        mark.bind(1, locator).run();
      }
      sqlite::Statement sweep(db,
                              "DELETE FROM runs WHERE source_id = ?1 AND root_path = ?2 AND "
                              "locator NOT IN (SELECT locator FROM current_scan)");
      const std::int64_t removed = sweep.bind(1, local_source_id_).bind(2, scan.root_path).run();
      report.removed += static_cast<std::size_t>(removed);
      changes += removed;
    }
    if (changes > 0) {
      bump_revision(db);
    }
    return report;
  });
}

}  // namespace zorvane::run_catalog
