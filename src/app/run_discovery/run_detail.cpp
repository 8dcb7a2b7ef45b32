/*
 * Loads a run.json into a RunDetail. It checks the file's name and that it is a regular file, then
 * parses it. For runs with no declared recordings, it makes up one complete h5 entry per .h5 file
 * in the world's record folder. Paths in those entries are relative to the run file's folder and
 * use forward slashes. The schema is checked only after the legacy entries are added, and a
 * mismatch throws.
 */
#include "app/run_discovery/run_detail.hpp"

#include "run/paths.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <algorithm>
#include <optional>

namespace zorvane::app::run_discovery {

namespace {

namespace fs = std::filesystem;

// The HDF5 files of the world's record folder, for runs whose file declares no recordings.
void add_legacy_recordings(run::ZorvaneRun& record, const fs::path& base) {
  // Applies only when the record declares no recordings and has a world.
  if (!record.recordings.empty() || !record.world) return;
  const run::RunWorld& world = *record.world;
  // Both a record folder and a replay command are needed; without either, nothing is added.
  if (world.record_dir.empty() || world.replay_command.empty()) return;
  // A relative record folder is taken from the run file's folder. For example, base runs/a with
  // record_dir "rec" gives runs/a/rec.
  const fs::path record_dir =
      fs::path(world.record_dir).is_absolute() ? fs::path(world.record_dir) : base / world.record_dir;
  // A name whose only "." leads it has no extension; a folder so named counts too.
  const auto is_h5 = [](const fs::path& name) { return name.extension() == ".h5"; };
  for (const fs::path& file : run::sorted_entries(record_dir, is_h5)) {
    run::RunRecording recording;
    recording.path = path_value(base, file);
    const std::string stem = file.stem().native();
    // The events file is looked for only when the stem is valid UTF-8. For example, "ep1.h5" looks
    // for "ep1.events.jsonl" beside it, and attaches it only if it names a regular file.
    if (utf8::is_valid(stem)) {
      const fs::path events = file.parent_path() / (stem + ".events.jsonl");
      if (util::names_regular_file(events)) recording.events = path_value(base, events);
    }
    // Legacy entries are always marked complete h5, and each carries the world's replay command.
    recording.format = "h5";
    recording.status = "complete";
    recording.replay_command = world.replay_command;
    record.recordings.push_back(std::move(recording));
  }
}

}  // namespace

std::string path_value(const fs::path& base, const fs::path& path) {
  std::string text = run::path_value(base, path);
  // For example, "rec\ep1.h5" becomes "rec/ep1.h5".
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

RunDetail load_run_detail(const fs::path& path) {
  // The name compare is exact and case-sensitive, so "RUN.JSON" is refused.
  if (utf8::lossy_path(path.filename()) != "run.json") throw util::Error("path must point to a run.json file");
  if (!util::names_regular_file(path)) throw util::Error("run file not found: " + utf8::lossy_path(path));
  run::ZorvaneRun record = run::load(path);
  // A bare "run.json" has no parent, so "." serves as the base.
  const fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  add_legacy_recordings(record, base);
  if (record.schema != run::kRunSchema) {
    throw util::Error("'" + utf8::lossy_path(path) + "' is not an zorvane.run file");
  }
  return RunDetail{utf8::lossy_path(path), utf8::lossy_path(run::run_dir_for_run_file(path)), std::move(record)};
}

}  // namespace zorvane::app::run_discovery
