/*
 * Answers per-run questions over a walked workspace. It decides which files belong to a run rather
 * than to a nested one, with belongs_to_run cached per folder by RunMembership. It also reports
 * the kinds a run record declares, keyed by workspace-relative text, and sets the live flag of run
 * descriptors. Paths are made canonical before they are compared, and a path that cannot be made
 * canonical gives nothing instead of an error.
 */
#include "app/runs/run_resources.hpp"

#include "util/no_follow.hpp"

#include <set>
#include <system_error>

namespace zorvane::app::runs {

namespace {

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

}  // namespace

std::optional<std::string> workspace_relative(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> below = util::relative_below(root, path);
  if (!below) return std::nullopt;
  // The root itself is "" rather than whatever path_value would give.
  if (below->empty() || *below == ".") return std::string();
  return run_discovery::path_value(root, path);
}

bool belongs_to_run(const std::filesystem::path& run_dir, const std::filesystem::path& file) {
  if (!file.has_parent_path()) return false;
  // Walks up from the file's folder, comparing path text, so run_dir and file must be in the same
  // form. With run_dir /w/r and file /w/r/sub/x, /w/r/sub is tested first: a run.json there
  // answers false, otherwise /w/r matches and answers true.
  for (std::filesystem::path dir = file.parent_path();; dir = dir.parent_path()) {
    // Tested before run.json, so run_dir's own run.json never stops the walk.
    if (dir == run_dir) return true;
    std::error_code error;
    // A metadata error counts as no run.json.
    if (std::filesystem::is_regular_file(dir / "run.json", error)) return false;
    // Stops at the filesystem root, whose parent is itself, or at the top of a relative path.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  }
}

bool RunMembership::contains(const std::filesystem::path& file) {
  // A file without a parent is never a member and is not cached.
  if (!file.has_parent_path()) return false;
  const std::filesystem::path folder = file.parent_path();
  if (const auto found = folders_.find(folder); found != folders_.end()) return found->second;
  const bool member = belongs_to_run(run_dir_, file);
  // Keyed by folder, so every file in one folder shares one walk.
  folders_.emplace(folder, member);
  return member;
}

std::optional<std::string> declared_workspace_path(const std::filesystem::path& root,
                                                   const std::filesystem::path& run_dir, const std::string& path) {
  const std::filesystem::path given(path);
  // A relative declared path is resolved against run_dir; canonical also requires the file to
  // exist.
  const std::optional<std::filesystem::path> canonical =
      canonical_or_none(given.is_absolute() ? given : run_dir / given);
  if (!canonical) return std::nullopt;
  return workspace_relative(root, *canonical);
}

std::map<std::string, ResourceKind> declared_resources(const std::filesystem::path& root,
                                                       const std::filesystem::path& run_dir,
                                                       const run_discovery::RunDetail& detail) {
  std::map<std::string, ResourceKind> declared;
  for (const run::RunMetrics& metrics : detail.run.metrics) {
    // insert_or_assign lets a later declaration win: a path named as metrics and as a recording
    // ends up a RecordingKind.
    if (auto key = declared_workspace_path(root, run_dir, metrics.path))
      declared.insert_or_assign(*key, PlainKind::Metrics);
  }
  for (const run::RunAgent& agent : detail.run.agents) {
    for (const std::string& transcript : agent.transcripts) {
      if (auto key = declared_workspace_path(root, run_dir, transcript)) {
        declared.insert_or_assign(*key, PlainKind::AgentSession);
      }
    }
  }
  for (const run::RunRecording& recording : detail.run.recordings) {
    if (auto key = declared_workspace_path(root, run_dir, recording.path)) {
      declared.insert_or_assign(
          *key, RecordingKind{.source = std::nullopt, .run_file = detail.run_file, .recording = recording.path});
    }
  }
  return declared;
}

void mark_live_runs(const std::vector<std::string>& live_run_files, std::vector<ResourceDescriptor>& descriptors) {
  std::set<std::filesystem::path> live;
  for (const std::string& run_file : live_run_files) {
    // Live run files that cannot be made canonical are dropped.
    if (auto canonical = canonical_or_none(run_file)) live.insert(std::move(*canonical));
  }
  for (ResourceDescriptor& descriptor : descriptors) {
    if (auto* run = std::get_if<RunKind>(&descriptor.kind)) {
      const std::optional<std::filesystem::path> canonical = canonical_or_none(run->run_file);
      // Every RunKind is assigned, so a stale true is cleared.
      run->live = canonical && live.contains(*canonical);
    }
  }
}

}  // namespace zorvane::app::runs
