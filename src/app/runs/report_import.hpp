#pragma once

// Importing runs' metrics into a report: each metrics file, and every image its lines refer to,
// copied into the report's own `artifacts` folder, the references rewritten to the copies. Every
// write lands beneath the report's folder through descriptors, no link followed (a link in place
// of a folder is refused, one in place of a file replaced), each file through an exclusive
// temporary "{stem}.{uuid}.tmp" renamed over it. A metrics file is read a piece at a time and
// each line rewritten as it comes; it and each image may hold at most kImportFileLimit bytes
// ("metrics file: larger than the 64 MiB limit", "metric image: larger than the 64 MiB limit").
// Blocking; failures throw util::Error with the text a client sees.

#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::app::runs {

inline constexpr std::uint64_t kImportFileLimit = std::uint64_t{64} << 20;

struct ImportResource {
  std::string run_file;
  std::string metrics_path;  // relative to the run's folder
  std::string label;         // blank: the run's id
  ZORVANE_RECORD(ImportResource, ZORVANE_FIELD(run_file), ZORVANE_FIELD(metrics_path), ZORVANE_FIELD(label))
};

struct ImportedResource {
  std::string id;
  std::string label;
  std::string path;  // relative to the report's folder
  ZORVANE_RECORD(ImportedResource, ZORVANE_FIELD(id), ZORVANE_FIELD(label), ZORVANE_FIELD(path))
};

// A "report.json" with a "reports" folder anywhere above it.
bool is_report_path(std::string_view path);

// The label in lower case (Unicode), runs of anything but a-z and 0-9 made one "-", trimmed of
// "-"; "run" when nothing is left.
std::string slug(std::string_view label);

// Imports `resources` in order into the report at `report` (normalised, relative to `root`);
// the first failure ends the import, leaving what earlier resources wrote.
std::vector<ImportedResource> import_resources(const std::filesystem::path& root, const std::string& report,
                                               const std::vector<ImportResource>& resources);

// The canonical path of the regular file `path` (relative) names inside the canonical `run_dir`.
// Throws "artifact path must be relative to its run", "artifact path: {}", "artifact is outside
// its run or is not a file".
std::filesystem::path resolve_run_artifact(const std::filesystem::path& run_dir, const std::string& path);

}  // namespace zorvane::app::runs
