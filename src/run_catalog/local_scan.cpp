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

    sqlite::Statement upsert(db, R"sql(
      INSERT INTO runs (source_id, locator, root_path, run_id, name, group_name, outcome, activity,
                        started_at, ended_at, schema_version, modified_at_ms, size_bytes,
                        indexed_at_ms)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'unknown', ?8, ?9, ?10, ?11, ?12, ?13)
      ON CONFLICT(source_id, locator) DO UPDATE SET
        root_path = excluded.root_path, run_id = excluded.run_id, name = excluded.name,
        group_name = excluded.group_name, outcome = excluded.outcome,
        started_at = excluded.started_at, ended_at = excluded.ended_at,
        schema_version = excluded.schema_version, modified_at_ms = excluded.modified_at_ms,
        size_bytes = excluded.size_bytes, indexed_at_ms = excluded.indexed_at_ms
      WHERE runs.root_path IS NOT excluded.root_path OR runs.run_id IS NOT excluded.run_id
        OR runs.name IS NOT excluded.name OR runs.group_name IS NOT excluded.group_name
        OR runs.outcome IS NOT excluded.outcome OR runs.started_at IS NOT excluded.started_at
        OR runs.ended_at IS NOT excluded.ended_at
        OR runs.schema_version IS NOT excluded.schema_version
        OR runs.modified_at_ms IS NOT excluded.modified_at_ms
        OR runs.size_bytes IS NOT excluded.size_bytes)sql");

    for (const RootScan& scan : scans) {
      if (!registered.contains(scan.root_path)) {
        continue;
      }
      report.invalid.insert(report.invalid.end(), scan.invalid.begin(), scan.invalid.end());
      for (const IndexedRun& run : scan.runs) {
        if (!written.insert(run.locator).second) {
          continue;
        }
        upsert.reset();
        upsert.bind(1, local_source_id_)
            .bind(2, run.locator)
            .bind(3, run.root_path)
            .bind(4, run.run_id)
            .bind(5, run.name)
            .bind(6, run.group)
            .bind(7, run.outcome)
            .bind(8, run.started_at)
            .bind(9, run.ended_at)
            .bind(10, static_cast<std::int64_t>(run.schema_version))
            .bind(11, run.modified_at_ms)
            .bind(12, run.size_bytes)
            .bind(13, now_ms());
        changes += upsert.run();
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
