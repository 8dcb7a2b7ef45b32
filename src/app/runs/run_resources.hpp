#pragma once

// The resources of one run: which of its walked files belong to it rather than to a run nested
// inside, the kinds its record declares for its files, and the live flag of run descriptors.
// Blocking (file metadata and canonical paths); nothing here fails.

#include "app/run_discovery/run_detail.hpp"
#include "app/runs/resolver.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::app::runs {

// The text of the canonical `path` relative to the canonical `root` ("" for the root itself),
// invalid UTF-8 replaced and "\\" made "/"; nothing when it lies outside.
std::optional<std::string> workspace_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// True when the nearest folder above `file` that is `run_dir` or holds a run.json is `run_dir`.
bool belongs_to_run(const std::filesystem::path& run_dir, const std::filesystem::path& file);

// belongs_to_run over many files of one run, each folder's answer remembered: a listing of a
// large run costs one probe per folder, not one per file and folder above it.
class RunMembership {
 public:
  explicit RunMembership(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}
  bool contains(const std::filesystem::path& file);

 private:
  std::filesystem::path run_dir_;
  std::map<std::filesystem::path, bool> folders_;
};

// The workspace-relative text of a path the run's record names (relative to `run_dir`, or
// absolute): nothing when it does not exist or lies outside `root`.
std::optional<std::string> declared_workspace_path(const std::filesystem::path& root,
                                                   const std::filesystem::path& run_dir, const std::string& path);

// Metrics, then transcripts, then recordings, a later declaration of a path winning.
std::map<std::string, ResourceKind> declared_resources(const std::filesystem::path& root,
                                                       const std::filesystem::path& run_dir,
                                                       const run_discovery::RunDetail& detail);

// Sets `live` on every run descriptor whose run file is, in canonical form, one of `live_run_files`
// (the daemon's runs); false for the others and for run files that cannot be made canonical.
void mark_live_runs(const std::vector<std::string>& live_run_files, std::vector<ResourceDescriptor>& descriptors);

}  // namespace zorvane::app::runs
