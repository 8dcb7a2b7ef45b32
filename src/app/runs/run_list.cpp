/*
 * Merges the daemon's live runs and history into one run list. Live runs are indexed by canonical
 * run file, history entries get canonical keys too, and live runs absent from the history are
 * appended with time 0. The list is then stable-sorted newest registration first, each run file is
 * loaded, and unloadable ones are skipped. A live match supplies the id and the live flag.
 */
#include "app/runs/run_list.hpp"

#include "error/error.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/no_follow.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace zorvane::app::runs {

namespace {

namespace protocol = daemon_api::protocol;
namespace stdfs = std::filesystem;

// The canonical path, or the path unchanged when it cannot be had (a file gone, say).
stdfs::path canonical_key(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  // Falls back to the text unchanged, so two spellings of a vanished file no longer match each
  // other.
  return ec ? path : canonical;
}

std::string run_dir_of(const stdfs::path& run_file) {
  // "/" has no relative path and gives "."; "runs/a/run.json" gives "runs/a" and a bare "run.json"
  // gives "".
  if (run_file.empty() || !run_file.has_relative_path()) return ".";
  return utf8::lossy_path(run_file.parent_path());
}

std::optional<std::string> workspace_path_of(const stdfs::path& root, const stdfs::path& run_file) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(run_file, ec);
  if (ec) return std::nullopt;
  std::optional<stdfs::path> relative = util::relative_below(root, canonical);
  if (!relative) return std::nullopt;
  std::string text = utf8::lossy_path(*relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The run record, or nothing when the file is not a readable run file.
std::optional<run::ZorvaneRun> load_run(const stdfs::path& run_file) {
  std::error_code ec;
  // A missing file would load as a fresh record.
  if (!stdfs::is_regular_file(run_file, ec)) return std::nullopt;
  try {
    return run::load(run_file);
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<RunEntry> run_entries(const stdfs::path& root, protocol::ListRunsResponse listed) {
  std::unordered_map<std::string, const protocol::RunDescriptor*> live;
  for (const protocol::RunDescriptor& descriptor : listed.runs) {
    // Two live descriptors with the same canonical file keep the later one.
    live[canonical_key(descriptor.run_file).native()] = &descriptor;
  }
  std::vector<protocol::RunHistoryEntry> history = std::move(listed.history);
  std::vector<stdfs::path> history_keys;
  history_keys.reserve(history.size());
  for (const protocol::RunHistoryEntry& entry : history) history_keys.push_back(canonical_key(entry.run_file));
  // The live-only runs are appended in the map's iteration order, which is unspecified, so their
  // relative order after the sort is too.
  for (const auto& [key, descriptor] : live) {
    const stdfs::path live_key(key);
    if (std::find(history_keys.begin(), history_keys.end(), live_key) == history_keys.end()) {
      // Appended with the daemon's run_file text, not the canonical key.
      history.push_back({descriptor->id, descriptor->run_file, 0});
    }
  }
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.last_registered_ms > b.last_registered_ms; });
  std::vector<RunEntry> entries;
  for (protocol::RunHistoryEntry& entry : history) {
    const stdfs::path run_file(entry.run_file);
    std::optional<run::ZorvaneRun> record = load_run(run_file);
    if (!record) continue;
    auto found = live.find(canonical_key(run_file).native());
    const bool is_live = found != live.end();
    entries.push_back(RunEntry{
        .id = is_live ? found->second->id : std::move(entry.id),
        .run_file = entry.run_file,
        .run_dir = run_dir_of(run_file),
        .workspace_path = workspace_path_of(root, run_file),
        .live = is_live,
        .last_registered_ms = entry.last_registered_ms,
        .run = std::move(*record),
    });
  }
  return entries;
}

}  // namespace zorvane::app::runs
