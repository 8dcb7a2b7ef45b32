/*
 * Stores what remote sources report: their roots, their full run lists, which sources remain, and
 * whether they are connected. Every entry point that takes an id trims it and rejects an empty
 * value or the local source's id. Each writer runs in one write transaction and raises the
 * revision only when at least one row actually changed, so repeating identical data leaves the
 * revision unchanged.
 */
#include "run_catalog/catalog.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "sqlite/statement.hpp"
#include "util/whitespace.hpp"

namespace zorvane::run_catalog {

namespace {

// The schema version a remote run's row holds: its run.json is not read here.
constexpr std::uint32_t kRemoteSchemaVersion = 2;

}  // namespace

void RunCatalog::register_remote_root(std::string_view source_id, std::string_view path) {
  const std::string id(util::trim_unicode(source_id));
  const std::string root(util::trim_unicode(path));
  if (id.empty() || root.empty() || id == local_source_id_) {
    throw CatalogError::invalid_source();
  }
  write([&](sqlite::Database& db) {
    // The query yields 1 for a remote source, 0 for the local one and no row for an unknown id;
    // the last two are rejected.
    sqlite::Statement source(db, "SELECT is_local = 0 FROM sources WHERE id = ?1");
    source.bind(1, id);
    if (!source.step() || source.column_int64(0) == 0) {
      throw CatalogError::invalid_source();
    }
    sqlite::Statement insert(db, "INSERT OR IGNORE INTO run_roots (source_id, path, added_at_ms) VALUES (?1, ?2, ?3)");
    // OR IGNORE makes re-registering an existing root change no rows, so the revision does not
    // move.
    if (insert.bind(1, id).bind(2, root).bind(3, now_ms()).run() > 0) {
      bump_revision(db);
    }
  });
}

std::set<std::string> RunCatalog::remote_roots(std::string_view source_id) {
  return locked([&](sqlite::Database& db) {
    // The second condition keeps local roots out even when called with the local id; source_id is
    // not trimmed here, unlike in register_remote_root.
    sqlite::Statement select(db, "SELECT path FROM run_roots WHERE source_id = ?1 AND source_id != ?2");
    select.bind(1, source_id).bind(2, local_source_id_);
    std::set<std::string> roots;
    while (select.step()) {
      roots.insert(select.column_text(0));
    }
    return roots;
  });
}

void RunCatalog::replace_remote_source(std::string_view source_id, std::string_view name, bool connected,
                                       const std::vector<RunRow>& runs) {
  const std::string id(util::trim_unicode(source_id));
  const std::string display(util::trim_unicode(name));
  // The local source is never replaced by remote data.
  if (id.empty() || display.empty() || id == local_source_id_) {
    throw CatalogError::invalid_source();
  }
  write([&](sqlite::Database& db) {
    std::int64_t changes = 0;
    // The WHERE on DO UPDATE makes an unchanged source count zero changed rows, so a replace with
    // identical data does not bump the revision.
    sqlite::Statement source(db, R"sql(
      INSERT INTO sources (id, name, is_local, is_connected) VALUES (?1, ?2, 0, ?3)
      ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_local = 0,
        is_connected = excluded.is_connected
      WHERE sources.name IS NOT excluded.name OR sources.is_local IS NOT 0
        OR sources.is_connected IS NOT excluded.is_connected)sql");
    changes += source.bind(1, id).bind(2, display).bind(3, connected).run();

    // The temp table outlives each call on this connection, so it is emptied before it is filled.
    db.exec("CREATE TEMP TABLE IF NOT EXISTS remote_scan (locator TEXT PRIMARY KEY) WITHOUT ROWID");
    db.exec("DELETE FROM remote_scan");
    sqlite::Statement mark(db, "INSERT OR IGNORE INTO remote_scan VALUES (?1)");
    RunRowUpsert upsert(db);
    for (const RunRow& run : runs) {
      const std::string locator(util::trim_unicode(run.locator));
      const std::string run_id(util::trim_unicode(run.run_id));
      // Runs with a blank locator or run id are neither written nor marked, so the sweep below
      // drops any stored row of theirs.
      if (locator.empty() || run_id.empty()) {
        continue;
      }
      mark.reset();
      mark.bind(1, locator).run();
      RunRow row;
      row.locator = locator;
      row.root_path = run.root_path;
      row.run_id = run_id;
      row.name = nonempty(run.name);
      row.group = nonempty(run.group);
      row.outcome = nonempty(run.outcome);
      row.started_at = nonempty(run.started_at);
      row.ended_at = nonempty(run.ended_at);
      // A disconnected source's runs are stored with Unknown activity, whatever it reported.
      row.activity = connected ? run.activity : vocabulary::RunActivity::Unknown;
      row.schema_version = kRemoteSchemaVersion;
      changes += upsert.write(id, row);
    }
    // Deletes this source's rows that are missing from the new list; an empty list removes every
    // run of the source.
    sqlite::Statement sweep(
        db, "DELETE FROM runs WHERE source_id = ?1 AND locator NOT IN (SELECT locator FROM remote_scan)");
    changes += sweep.bind(1, id).run();
    if (changes > 0) {
      bump_revision(db);
    }
  });
}

// Blank ids are ignored, so an empty or all-blank list removes every remote source.
void RunCatalog::retain_remote_sources(const std::vector<std::string>& source_ids) {
  std::set<std::string> keep;
  for (const std::string& id : source_ids) {
    std::string trimmed(util::trim_unicode(id));
    if (!trimmed.empty()) {
      keep.insert(std::move(trimmed));
    }
  }
  write([&](sqlite::Database& db) {
    // The doomed ids are collected first, so rows are not deleted while the select is still
    // stepping over the same table.
    std::vector<std::string> doomed;
    sqlite::Statement select(db, "SELECT id FROM sources WHERE is_local = 0");
    while (select.step()) {
      std::string id = select.column_text(0);
      if (!keep.contains(id)) {
        doomed.push_back(std::move(id));
      }
    }
    std::int64_t changes = 0;
    sqlite::Statement remove(db, "DELETE FROM sources WHERE id = ?1");
    for (const std::string& id : doomed) {
      remove.reset();
      changes += remove.bind(1, id).run();
    }
    if (changes > 0) {
      bump_revision(db);
    }
  });
}

void RunCatalog::clear_remote_sources() {
  write([&](sqlite::Database& db) {
    sqlite::Statement remove(db, "DELETE FROM sources WHERE is_local = 0");
    if (remove.run() > 0) {
      bump_revision(db);
    }
  });
}

void RunCatalog::mark_remote_sources_disconnected() {
  write([&](sqlite::Database& db) {
    // The `is_connected != 0` test keeps sources already marked disconnected from counting as
    // changes.
    sqlite::Statement sources(db, "UPDATE sources SET is_connected = 0 WHERE is_local = 0 AND is_connected != 0");
    std::int64_t changes = sources.run();
    // The same idea for runs: only remote runs whose activity is not yet 'unknown' count as
    // changed.
    sqlite::Statement runs(db,
                           "UPDATE runs SET activity = 'unknown' WHERE source_id IN "
                           "(SELECT id FROM sources WHERE is_local = 0) AND activity != 'unknown'");
    changes += runs.run();
    if (changes > 0) {
      bump_revision(db);
    }
  });
}

}  // namespace zorvane::run_catalog
