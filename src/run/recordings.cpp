/*
 * Keeps the recording and checkpoint lists of a run file and imports replay manifests.
 * ingest_replay_manifests reads the run once to find the world's record directory. It then lists
 * "*.replay.toml" files in name order, reads and parses each, and adds a recording through a
 * separate update per manifest. add_recording and record_checkpoint key entries by stored path, so
 * repeats are ignored, while record_recording_info only fills in an entry that already exists.
 */
#include "run/recordings.hpp"

#include "run/paths.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/toml_nesting.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestSuffix = ".replay.toml";

std::string toml_type_name(const toml::node& node) {
  std::ostringstream out;
  // toml++ prints a node's type name through operator<<; the error messages use it to name the
  // type actually found.
  out << node.type();
  return out.str();
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  throw util::Error("invalid type: " + toml_type_name(node) + ", expected " + std::string(expected) + " for key `" +
                    std::string(key) + "`");
}

std::string string_value(const toml::node& node, std::string_view key) {
  const auto* value = node.as_string();
  if (!value) wrong_type(node, key, "a string");
  return value->get();
}

bool is_manifest_name(const std::string& name) {
  // Names that are not valid UTF-8 are skipped rather than failing the ingest.
  return name.size() >= kManifestSuffix.size() && name.ends_with(kManifestSuffix) && utf8::is_valid(name);
}

template <class Entry>
Entry* find_by_path(std::vector<Entry>& entries, const std::string& path) {
  // A linear search. The returned pointer points into the vector and is valid only until the
  // vector next grows.
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
  return it == entries.end() ? nullptr : &*it;
}

// One recording under the run directory's stored path, appended unless already listed.
void add_recording(ZorvaneRun& run, const fs::path& run_dir, const fs::path& recording,
                   const std::optional<fs::path>& events, const std::string& format,
                   const std::vector<std::string>& replay_command) {
  std::string path = path_value(run_dir, recording);
  // The duplicate check compares stored forms, so two paths that reduce to the same stored text
  // count as one recording.
  if (find_by_path(run.recordings, path)) return;
  RunRecording entry;
  entry.path = std::move(path);
  if (events) entry.events = path_value(run_dir, *events);
  entry.format = format;
  // Every added recording is marked complete. Its info stays absent until record_recording_info
  // sets it.
  entry.status = "complete";
  entry.replay_command = replay_command;
  run.recordings.push_back(std::move(entry));
}

}  // namespace

ReplayManifest parse_replay_manifest(std::string_view text) {
  // Nesting depth is checked on the raw text, so documents deeper than the limit are refused
  // before toml::parse sees them.
  if (util::toml_nesting_bound(text) > util::kTomlNestingLimit) {
    throw util::Error("TOML nesting is deeper than " + std::to_string(util::kTomlNestingLimit) + " levels");
  }
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The message reports where the failing source region begins.
    const auto& where = e.source().begin;
    throw util::Error(std::string(e.description()) + " at line " + std::to_string(where.line) + " column " +
                      std::to_string(where.column));
  }
  ReplayManifest manifest;
  // version is optional and stays 0 when absent.
  if (const toml::node* node = table.get("version")) {
    const auto* value = node->as_integer();
    if (!value) wrong_type(*node, "version", "u32");
    const std::int64_t v = value->get();
    // TOML integers are signed 64-bit; values outside 0..4294967295, such as -1 or 4294967296, are
    // refused.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
      throw util::Error("invalid value: integer `" + std::to_string(v) + "`, expected u32 for key `version`");
    }
    manifest.version = static_cast<std::uint32_t>(v);
  }
  if (const toml::node* node = table.get("format")) manifest.format = string_value(*node, "format");
  const toml::node* recording = table.get("recording");
  // recording is the only required key.
  if (!recording) throw util::Error("missing field `recording`");
  manifest.recording = string_value(*recording, "recording");
  if (const toml::node* node = table.get("events")) manifest.events = string_value(*node, "events");
  if (const toml::node* node = table.get("command")) {
    const auto* array = node->as_array();
    if (!array) wrong_type(*node, "command", "a sequence");
    // Every element must be a string; any bad element is reported under the key "command".
    for (const toml::node& element : *array) manifest.command.push_back(string_value(element, "command"));
  }
  return manifest;
}

std::size_t ingest_replay_manifests(const fs::path& run_file) {
  // Loaded once, only to find the record directory; each manifest's entry is later written through
  // its own update against the current file.
  const ZorvaneRun run = load(run_file);
  if (!run.world || run.world->record_dir.empty()) return 0;
  const fs::path run_dir = run_dir_for_run_file(run_file);
  // When record_dir is absolute, operator/ replaces run_dir with it.
  const fs::path record_dir = run_dir / run.world->record_dir;  // an absolute record_dir stays as it is
  std::size_t count = 0;
  // Name order (not the listing's) so that recordings are listed alike on every file system.
  for (const fs::path& manifest_path :
       sorted_entries(record_dir, [](const fs::path& name) { return is_manifest_name(name.native()); })) {
    std::string text;
    try {
      text = util::read_file(manifest_path);
    } catch (const util::IoError& e) {
      // Any read or parse failure stops the ingest, but entries already added for earlier
      // manifests in this call stay written.
      throw util::Error("failed to read replay manifest '" + display_path(manifest_path) + "': " + e.what());
    }
    if (!utf8::is_valid(text)) {
      throw util::Error("failed to read replay manifest '" + display_path(manifest_path) +
                        "': stream did not contain valid UTF-8");
    }
    ReplayManifest manifest;
    try {
      manifest = parse_replay_manifest(text);
    } catch (const util::Error& e) {
      throw util::Error("failed to parse replay manifest '" + display_path(manifest_path) + "': " + e.what());
    }
    // Paths in a manifest are resolved against the record directory and then stored relative to
    // the run directory. Example: run dir "runs/r1", record_dir "rec" and recording "a.bin" store
    // "rec/a.bin".
    const fs::path recording = record_dir / manifest.recording;
    std::optional<fs::path> events;
    if (manifest.events) events = record_dir / *manifest.events;
    update(run_file, [&](ZorvaneRun& current, const fs::path& dir) {
      add_recording(current, dir, recording, events, manifest.format, manifest.command);
    });
    // Counts manifests read, including those whose recording was already listed, not entries
    // actually added.
    ++count;
  }
  return count;
}

void record_recording(const fs::path& run_file, const fs::path& recording, const std::optional<fs::path>& events,
                      const std::string& format, const std::vector<std::string>& replay_command) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    add_recording(run, run_dir, recording, events, format, replay_command);
  });
}

void record_recording_info(const fs::path& run_file, const fs::path& recording, const RunRecordingInfo& info) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    // Uses the same stored form as add_recording, so the recording must be given as a path that
    // reduces to the same text.
    const std::string path = path_value(run_dir, recording);
    RunRecording* entry = find_by_path(run.recordings, path);
    if (!entry) {
      throw util::Error("recording '" + path + "' is not declared in run file '" + display_path(run_file) + "'");
    }
    // Replaces any earlier tick summary.
    entry->info = info;
  });
}

void record_checkpoint(const fs::path& run_file, const fs::path& checkpoint, const std::string& format,
                       std::optional<std::uint64_t> tick, std::optional<double> sim_time, const RunEnvironment& env) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    std::string path = path_value(run_dir, checkpoint);
    if (find_by_path(run.checkpoints, path)) return;
    // created_at is taken when the entry is added; an existing entry keeps its own time, tick and
    // sim_time.
    run.checkpoints.push_back(RunCheckpoint{std::move(path), format, format_timestamp(env.now()), tick, sim_time});
  });
}

}  // namespace zorvane::run
