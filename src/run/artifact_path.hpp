#pragma once

// The one rule for reading a run's files on a client's behalf (the web app and the hosted
// service's control link): a path lands where its real path lands, resolved against the run
// folder's real path, and is then opened beneath that folder with no link followed. Agents write
// in the run folder, so a link or a run.json planted there must never expose another file of the
// user's; an agent's home and credentials stay private even inside it. Blocking.

#include "util/no_follow.hpp"

#include <filesystem>

namespace zorvane::run {

enum class ArtifactPlace {
  Inside,
  Outside,
  // Inside, but in an agent's home (agents/<name>/home or sandbox-home, at any depth below) or a
  // ".credentials.json" anywhere.
  Private,
};

struct ArtifactPath {
  ArtifactPlace place = ArtifactPlace::Outside;
  // Links, "." and ".." resolved.
  std::filesystem::path canonical;
  // Below the run folder (empty for the folder itself); empty when outside.
  std::filesystem::path relative;
};

// The real path of the run file's folder ("." when the path has none). Throws util::IoError.
std::filesystem::path canonical_run_dir(const std::filesystem::path& run_file);

// Where `path` (relative to the run folder, or absolute) lands: `run_dir` is the folder's real
// path. ".." or an absolute path that stays inside is inside. Throws util::IoError when the path
// cannot be resolved (a missing file, a loop).
ArtifactPath locate_artifact(const std::filesystem::path& run_dir, const std::filesystem::path& path);

// True when `path`, joined to the run folder and normalised without touching the disk, stays at or
// below it: a path that cannot be resolved says inside or outside by its text alone.
bool lexically_inside(const std::filesystem::path& run_dir, const std::filesystem::path& path);

// The located file opened for reading beneath `run_dir` (util::open_file_within): a link or FIFO
// swapped in since it was located is neither followed nor waited on. Throws util::IoError.
util::OpenedFile open_artifact(const std::filesystem::path& run_dir, const ArtifactPath& artifact);

}  // namespace zorvane::run
