#include "run_catalog/schema.hpp"

#include "run_catalog/error.hpp"
#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

#include <limits>

namespace zorvane::run_catalog {

namespace {

// Runs are keyed by source and locator, and the runs_group_order index covers the group and
// start-time keys the snapshot sorts by. A fresh file starts at revision '0'.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE metadata (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE sources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_local INTEGER NOT NULL DEFAULT 0,
  is_connected INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE run_roots (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  added_at_ms INTEGER NOT NULL,
  PRIMARY KEY (source_id, path)
);
CREATE TABLE runs (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  locator TEXT NOT NULL,
  root_path TEXT NOT NULL,
  run_id TEXT NOT NULL,
  name TEXT,
  group_name TEXT,
  outcome TEXT,
  activity TEXT NOT NULL DEFAULT 'unknown',
  started_at TEXT,
  ended_at TEXT,
  schema_version INTEGER NOT NULL,
  modified_at_ms INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  indexed_at_ms INTEGER NOT NULL,
  PRIMARY KEY (source_id, locator)
);
CREATE INDEX runs_group_order ON runs(group_name COLLATE NOCASE, started_at DESC);
INSERT INTO metadata (key, value) VALUES ('revision', '0');
)sql";

// Version 1 had no connection flag on sources.
constexpr const char* kFromVersion1 = R"sql(
ALTER TABLE sources ADD COLUMN is_connected INTEGER NOT NULL DEFAULT 0;
UPDATE sources SET is_connected = 1 WHERE is_local = 1;
)sql";

// Version 2 kept a status word per run; its values mean something else now and are dropped.
constexpr const char* kFromVersion2 = R"sql(
ALTER TABLE runs RENAME COLUMN status TO outcome;
ALTER TABLE runs ADD COLUMN activity TEXT NOT NULL DEFAULT 'unknown';
UPDATE runs SET outcome = NULL;
)sql";

}  // namespace

void migrate(sqlite::Database& db) {
  const std::int64_t version = db.pragma_int("user_version");
  if (version == kSchemaVersion || version < 0) {
    return;
  }
  if (version > kSchemaVersion) {
    // Written by a newer program: refuse rather than touch it.
    throw CatalogError::database(SQLITE_READONLY, "Query is not read-only");
  }
  sqlite::Transaction transaction(db);
  if (version == 0) {
    db.exec(kCreateSchema);
  } else {
    // Version 1 runs both steps in turn, since the version 2 step applies to what the first step
    // leaves. Version 2 runs only the second step.
    if (version == 1) {
      db.exec(kFromVersion1);
    }
    db.exec(kFromVersion2);
  }
  // The new version is set inside the same transaction, so a failed migration keeps both the old
  // tables and the old number.
  db.set_pragma("user_version", kSchemaVersion);
  transaction.commit();
}

std::optional<std::string> metadata(sqlite::Database& db, std::string_view key) {
  sqlite::Statement statement(db, "SELECT value FROM metadata WHERE key = ?1");
  statement.bind(1, key);
  if (!statement.step()) {
    return std::nullopt;
  }
  return statement.column_text(0);
}

void bump_revision(sqlite::Database& db) {
  // CAST turns the stored text into an integer for the addition. The TEXT column's affinity stores
  // the sum back as text, for example '41' becoming '42'.
  db.exec("UPDATE metadata SET value = CAST(value AS INTEGER) + 1 WHERE key = 'revision'");
}

std::uint64_t parse_revision(const std::optional<std::string>& text) {
  if (!text) {
    return 0;
  }
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return 0;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return 0;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The overflow is checked before multiplying. With max 18446744073709551615 and digit 6, (max
    // - 6) / 10 is 1844674407370955160, and any larger value would wrap, so such text reads as 0.
    if (value > (max - digit) / 10) {
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zorvane::run_catalog
