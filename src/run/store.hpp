#pragma once

// Reading and replacing `run.json`. Every failure is thrown as util::Error carrying the message
// text, such as "failed to parse run file '{}': {}".

#include "run/record.hpp"

#include <filesystem>
#include <functional>

namespace zorvane::run {

// The record in the file. A path that is not an existing regular file (after following links)
// reads as the fresh run record. An empty schema becomes "zorvane.run" and schema_version is
// always 2.
ZorvaneRun load(const std::filesystem::path& run_file);

// Replaces the file whole: missing parent directories are created private (0700), the file form
// and a line feed go to a uniquely named temporary file (0600, created exclusively, flushed to
// disk), which is then renamed over the run file. Takes the run file's lock for the write.
void write(const std::filesystem::path& run_file, const ZorvaneRun& run);

// One run file update: under the run file's lock, load, apply `change` (given the record and the
// run directory) and write. When `change` throws, nothing is written. Updates by writers that
// use this function (in any process) are serialised, so none is lost.
void update(const std::filesystem::path& run_file,
            const std::function<void(ZorvaneRun&, const std::filesystem::path& run_dir)>& change);

// The sidecar file whose advisory lock guards updates of the run file: "<run file>.lock".
std::filesystem::path lock_path_for(const std::filesystem::path& run_file);

}  // namespace zorvane::run
