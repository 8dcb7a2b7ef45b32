/*
 * Builds a CatalogSnapshot of sources, roots and runs in one locked read, along with the revision
 * at which that state was read. Each run gets a catalog_id derived from its source and locator.
 * The locator becomes run_file for the local source and source_catalog_id for any other.
 */
#include "run_catalog/catalog.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "sqlite/statement.hpp"

namespace zorvane::run_catalog {

CatalogSnapshot RunCatalog::snapshot() {
  // No transaction: every writer takes the same lock, so the reads see one state.
  return locked([&](sqlite::Database& db) {
    CatalogSnapshot snapshot;
    snapshot.revision = parse_revision(metadata(db, "revision"));

    // Local sources are listed first, then the others by name.
    sqlite::Statement sources(db, "SELECT id, name, is_local, is_connected FROM sources ORDER BY is_local DESC, name");
    while (sources.step()) {
      snapshot.sources.push_back(
          {sources.column_text(0), sources.column_text(1), sources.column_int64(2) != 0, sources.column_int64(3) != 0});
    }

    sqlite::Statement roots(db, "SELECT source_id, path FROM run_roots ORDER BY added_at_ms, path");
    while (roots.step()) {
      snapshot.roots.push_back({roots.column_text(0), roots.column_text(1)});
    }

    // The CASE terms put rows with no group or no start time after the others, where SQLite would
    // otherwise sort NULL first. Within a group the newest start comes first, and name, then
    // run_id, break ties without regard to case.
    sqlite::Statement runs(db, R"sql(
      SELECT source_id, locator, run_id, name, group_name, outcome, activity, started_at,
             ended_at, root_path
      FROM runs
      ORDER BY CASE WHEN group_name IS NULL THEN 1 ELSE 0 END, group_name COLLATE NOCASE,
               CASE WHEN started_at IS NULL THEN 1 ELSE 0 END, started_at DESC,
               name COLLATE NOCASE, run_id COLLATE NOCASE)sql");
    while (runs.step()) {
      RunSummary run;
      run.source_id = runs.column_text(0);
      std::string locator = runs.column_text(1);
      run.catalog_id = catalog_id(run.source_id, locator);
      if (run.source_id == local_source_id_) {
        run.run_file = std::move(locator);
      } else {
        run.source_catalog_id = std::move(locator);
      }
      run.run_id = runs.column_text(2);
      run.name = runs.column_optional_text(3);
      run.group = runs.column_optional_text(4);
      run.outcome = runs.column_optional_text(5);
      run.activity = activity_from_database(runs.column_text(6));
      run.started_at = runs.column_optional_text(7);
      run.ended_at = runs.column_optional_text(8);
      run.root_path = runs.column_optional_text(9);
      snapshot.runs.push_back(std::move(run));
    }
    return snapshot;
  });
}

}  // namespace zorvane::run_catalog
