#pragma once

// The records a snapshot of the catalog is made of, with their JSON form.

#include "json/codec.hpp"
#include "vocabulary/run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::run_catalog {

// The activity stored in a runs row; any text but the three words reads as Unknown.
vocabulary::RunActivity activity_from_database(std::string_view text);
std::string_view activity_word(vocabulary::RunActivity activity);

struct SourceSummary {
  std::string id;
  std::string name;
  bool is_local = false;
  bool connected = false;

  bool operator==(const SourceSummary&) const = default;
  ZORVANE_RECORD(SourceSummary, ZORVANE_FIELD(id), ZORVANE_FIELD(name), ZORVANE_FIELD(is_local),
                 ZORVANE_FIELD(connected))
};

struct RunSummary {
  std::string catalog_id;
  std::string source_id;
  // Remote runs: the remote machine's own key for the run.
  std::optional<std::string> source_catalog_id;
  // Local runs: the absolute path of the run's run.json.
  std::optional<std::string> run_file;
  std::string run_id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> outcome;
  vocabulary::RunActivity activity = vocabulary::RunActivity::Unknown;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // The root the run was found under; kept in memory only, never written.
  std::optional<std::string> root_path;

  bool operator==(const RunSummary&) const = default;
  ZORVANE_RECORD(RunSummary, ZORVANE_FIELD(catalog_id), ZORVANE_FIELD(source_id), ZORVANE_FIELD(source_catalog_id),
                 ZORVANE_FIELD(run_file), ZORVANE_FIELD(run_id), ZORVANE_FIELD(name).write_null(),
                 ZORVANE_FIELD(group).write_null(), ZORVANE_FIELD(outcome).write_null(),
                 ZORVANE_FIELD(activity).defaulted(), ZORVANE_FIELD(started_at).write_null(),
                 ZORVANE_FIELD(ended_at).write_null())
};

struct CatalogSnapshot {
  std::uint64_t revision = 0;
  std::vector<SourceSummary> sources;
  std::vector<vocabulary::RunRoot> roots;
  std::vector<RunSummary> runs;

  bool operator==(const CatalogSnapshot&) const = default;
  ZORVANE_RECORD(CatalogSnapshot, ZORVANE_FIELD(revision), ZORVANE_FIELD(sources), ZORVANE_FIELD(roots),
                 ZORVANE_FIELD(runs))
};

}  // namespace zorvane::run_catalog
