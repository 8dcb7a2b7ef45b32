#include "run_catalog/run_row.hpp"

#include "run_catalog/records.hpp"
#include "run_catalog/text.hpp"

namespace zorvane::run_catalog {

// Prepares one upsert for the runs table and reuses it for every row written. write resets it,
// binds the row's fields in column order with the current time as indexed time, and runs it. On a
// conflict, the WHERE clause skips the update unless some compared column differs. IS NOT treats
// two NULLs as equal, so an absent name on both sides counts as unchanged. indexed_at_ms is left
// out of the comparison because it differs on every call and would make every row look changed.
RunRowUpsert::RunRowUpsert(sqlite::Database& db)
    : statement_(db, R"sql(
      INSERT INTO runs (source_id, locator, root_path, run_id, name, group_name, outcome, activity,
                        started_at, ended_at, schema_version, modified_at_ms, size_bytes,
                        indexed_at_ms)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
      ON CONFLICT(source_id, locator) DO UPDATE SET
        root_path = excluded.root_path, run_id = excluded.run_id, name = excluded.name,
        group_name = excluded.group_name, outcome = excluded.outcome,
        activity = excluded.activity, started_at = excluded.started_at,
        ended_at = excluded.ended_at, schema_version = excluded.schema_version,
        modified_at_ms = excluded.modified_at_ms, size_bytes = excluded.size_bytes,
        indexed_at_ms = excluded.indexed_at_ms
      WHERE runs.root_path IS NOT excluded.root_path OR runs.run_id IS NOT excluded.run_id
        OR runs.name IS NOT excluded.name OR runs.group_name IS NOT excluded.group_name
        OR runs.outcome IS NOT excluded.outcome OR runs.activity IS NOT excluded.activity
        OR runs.started_at IS NOT excluded.started_at OR runs.ended_at IS NOT excluded.ended_at
        OR runs.schema_version IS NOT excluded.schema_version
        OR runs.modified_at_ms IS NOT excluded.modified_at_ms
        OR runs.size_bytes IS NOT excluded.size_bytes)sql") {}

std::int64_t RunRowUpsert::write(std::string_view source_id, const RunRow& row) {
  // Resetting lets the prepared statement run again. All fourteen parameters are bound below, so
  // no value carries over from the previous row.
  statement_.reset();
  // Activity is stored as its word, the form the snapshot reads back with activity_from_database.
  // The unsigned schema version is widened to int64 for binding.
  return statement_.bind(1, source_id)
      .bind(2, row.locator)
      .bind(3, row.root_path)
      .bind(4, row.run_id)
      .bind(5, row.name)
      .bind(6, row.group)
      .bind(7, row.outcome)
      .bind(8, activity_word(row.activity))
      .bind(9, row.started_at)
      .bind(10, row.ended_at)
      .bind(11, static_cast<std::int64_t>(row.schema_version))
      .bind(12, row.modified_at_ms)
      .bind(13, row.size_bytes)
      .bind(14, now_ms())
      .run();
}

}  // namespace zorvane::run_catalog
