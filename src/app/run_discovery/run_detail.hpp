#pragma once

// A run as the web app reads it, by the path of its run.json: the record, with recording entries
// made up for runs written before recordings were declared (the world's HDF5 files), and the run
// file and folder as texts. Only reads files; blocking.

#include "json/record.hpp"
#include "run/record.hpp"

#include <filesystem>
#include <string>

namespace zorvane::app::run_discovery {

struct RunDetail {
  // As given.
  std::string run_file;
  std::string run_dir;
  run::ZorvaneRun run;
  ZORVANE_RECORD(RunDetail, ZORVANE_FIELD(run_file), ZORVANE_FIELD(run_dir), ZORVANE_FIELD(run))
};

// Throws util::Error: "path must point to a run.json file", "run file not found: {}", the run
// file's read and parse errors, "'{}' is not an zorvane.run file". A record folder that cannot
// be listed adds no recordings and is not an error. The path is taken as given (relative to the
// current folder), confined to nothing: runs live in any run root.
RunDetail load_run_detail(const std::filesystem::path& path);

// The path relative to `base` when it lies under it (whole components), else unchanged, as text
// with invalid UTF-8 replaced and every "\" made "/".
std::string path_value(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace zorvane::app::run_discovery
