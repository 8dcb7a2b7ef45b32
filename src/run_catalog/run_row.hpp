#pragma once

// One row of the runs table, as a scan of a local root or a remote source's summaries gives it,
// and the one statement that writes it.

#include "sqlite/database.hpp"
#include "sqlite/statement.hpp"
#include "vocabulary/run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::run_catalog {

// The columns of a run's row, in their order.
struct RunRow {
  std::string locator;
  std::string root_path;
  std::string run_id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> outcome;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // Known for remote runs only.
  vocabulary::RunActivity activity = vocabulary::RunActivity::Unknown;
  // Of the run.json a scan read.
  std::uint32_t schema_version = 0;
  std::int64_t modified_at_ms = 0;
  std::int64_t size_bytes = 0;

  bool operator==(const RunRow&) const = default;
};

// Inserts or updates rows of the runs table inside the caller's transaction. A row that already
// holds the values is left as it is, its indexed time too, so that an unchanged pass changes
// nothing and need not raise the revision.
class RunRowUpsert {
 public:
  explicit RunRowUpsert(sqlite::Database& db);

  // The rows changed: 1, or 0 when the row held these values. Throws sqlite::Error.
  std::int64_t write(std::string_view source_id, const RunRow& row);

 private:
  sqlite::Statement statement_;
};

}  // namespace zorvane::run_catalog
