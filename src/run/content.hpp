#pragma once

// Condenses a run into revision texts for remote readers: one content revision for the whole run
// and one per artifact file the record names. Artifact files are never opened; their revisions
// come from size and modification time.

#include "run/record.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace zorvane::run {

struct RunContentInspection {
  std::string content_revision;                           // 64 lower-case hex digits
  std::map<std::string, std::string> artifact_revisions;  // trimmed path -> revision, byte order
};

// "<size>-<mtime ns>", "invalid-path", "missing", "unavailable" or "not-a-file" for one artifact
// path, looked up under the run directory.
std::string artifact_revision(const std::filesystem::path& run_dir, const std::string& path);

// Never fails; reads only file-system metadata (not run.json itself).
RunContentInspection inspect(const std::filesystem::path& run_file, const ZorvaneRun& run);

}  // namespace zorvane::run
