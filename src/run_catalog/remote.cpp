#include "run_catalog/remote.hpp"

#include "run_catalog/catalog.hpp"
#include "run_catalog/schema.hpp"
#include "run_catalog/text.hpp"
#include "sqlite/statement.hpp"
#include "util/whitespace.hpp"

namespace zorvane::run_catalog {

void RunCatalog::register_remote_root(std::string_view source_id, std::string_view path) {
  const std::string id(util::trim_unicode(source_id));
  const std::string root(util::trim_unicode(path));
  if (id.empty() || root.empty() || id == local_source_id_) {
    throw CatalogError::invalid_source();
  }
  write([&](sqlite::Database& db) {
    sqlite::Statement source(db, "SELECT is_local = 0 FROM sources WHERE id = ?1");
    source.bind(1, id);
    if (!source.step() || source.column_int64(0) == 0) {
      throw CatalogError::invalid_source();
    }
    sqlite::Statement insert(db, "INSERT OR IGNORE INTO run_roots (source_id, path, added_at_ms) VALUES (?1, ?2, ?3)");
    if (insert.bind(1, id).bind(2, root).bind(3, now_ms()).run() > 0) {
      bump_revision(db);
    }
  });
}

std::set<std::string> RunCatalog::remote_roots(std::string_view source_id) {
  return locked([&](sqlite::Database& db) {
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
                                       const std::vector<RemoteRun>& runs) {
  const std::string id(util::trim_unicode(source_id));
  const std::string display(util::trim_unicode(name));
  // The local source is never replaced by remote data.
  if (id.empty() || display.empty() || id == local_source_id_) {
    throw CatalogError::invalid_source();
  }
  write([&](sqlite::Database& db) {
    std::int64_t changes = 0;
    sqlite::Statement source(db, R"sql(
      INSERT INTO sources (id, name, is_local, is_connected) VALUES (?1, ?2, 0, ?3)
      ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_local = 0,
        is_connected = excluded.is_connected
      WHERE sources.name IS NOT excluded.name OR sources.is_local IS NOT 0
        OR sources.is_connected IS NOT excluded.is_connected)sql");
    changes += source.bind(1, id).bind(2, display).bind(3, connected).run();

    db.exec("CREATE TEMP TABLE IF NOT EXISTS remote_scan (locator TEXT PRIMARY KEY) WITHOUT ROWID");
    db.exec("DELETE FROM remote_scan");
    sqlite::Statement mark(db, "INSERT OR IGNORE INTO remote_scan VALUES (?1)");
    sqlite::Statement upsert(db, R"sql(
      INSERT INTO runs (source_id, locator, root_path, run_id, name, group_name, outcome, activity,
                        started_at, ended_at, schema_version, modified_at_ms, size_bytes,
                        indexed_at_ms)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 2, 0, 0, ?11)
      ON CONFLICT(source_id, locator) DO UPDATE SET
        root_path = excluded.root_path, run_id = excluded.run_id, name = excluded.name,
        group_name = excluded.group_name, outcome = excluded.outcome,
        activity = excluded.activity, started_at = excluded.started_at,
        ended_at = excluded.ended_at, indexed_at_ms = excluded.indexed_at_ms
      WHERE runs.run_id IS NOT excluded.run_id OR runs.root_path IS NOT excluded.root_path
        OR runs.name IS NOT excluded.name OR runs.group_name IS NOT excluded.group_name
        OR runs.outcome IS NOT excluded.outcome OR runs.activity IS NOT excluded.activity
        OR runs.started_at IS NOT excluded.started_at OR runs.ended_at IS NOT excluded.ended_at)sql");
    for (const RemoteRun& run : runs) {
      const std::string locator(util::trim_unicode(run.locator));
      const std::string run_id(util::trim_unicode(run.run_id));
      if (locator.empty() || run_id.empty()) {
        continue;
      }
      mark.reset();
      mark.bind(1, locator).run();
      upsert.reset();
      upsert.bind(1, id)
          .bind(2, locator)
          .bind(3, run.root_path)
          .bind(4, run_id)
          .bind(5, nonempty(run.name))
          .bind(6, nonempty(run.group))
          .bind(7, nonempty(run.outcome))
          .bind(8, activity_word(connected ? run.activity : vocabulary::RunActivity::Unknown))
          .bind(9, nonempty(run.started_at))
          .bind(10, nonempty(run.ended_at))
          .bind(11, now_ms());
      changes += upsert.run();
    }
    sqlite::Statement sweep(
        db, "DELETE FROM runs WHERE source_id = ?1 AND locator NOT IN (SELECT locator FROM remote_scan)");
    changes += sweep.bind(1, id).run();
    if (changes > 0) {
      bump_revision(db);
    }
  });
}

void RunCatalog::retain_remote_sources(const std::vector<std::string>& source_ids) {
  std::set<std::string> keep;
  for (const std::string& id : source_ids) {
    std::string trimmed(util::trim_unicode(id));
    if (!trimmed.empty()) {
      keep.insert(std::move(trimmed));
    }
  }
  write([&](sqlite::Database& db) {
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
    sqlite::Statement sources(db, "UPDATE sources SET is_connected = 0 WHERE is_local = 0 AND is_connected != 0");
    std::int64_t changes = sources.run();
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
