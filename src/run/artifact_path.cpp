/*
 * Decides where a requested run artifact really lives, then opens it beneath the run folder.
 * canonical_run_dir resolves the folder once. locate_artifact resolves a path against it and sorts
 * it into inside, outside or private. open_artifact opens the canonical path through
 * util::open_file_within.
 */
#include "run/artifact_path.hpp"

#include "util/error.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

bool is_private_artifact(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.native());
  // A ".credentials.json" counts as private at any depth, the run folder's top included.
  if (!parts.empty() && parts.back() == ".credentials.json") return true;
  // i + 2 < size guards the look-ahead. agents/x/home needs three parts, so "agents/x" on its own
  // stays inside.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == "agents" && (parts[i + 2] == "home" || parts[i + 2] == "sandbox-home")) return true;
  }
  return false;
}

// Absolute paths are kept as given and are judged only by where they resolve.
fs::path joined(const fs::path& run_dir, const fs::path& path) { return path.is_absolute() ? path : run_dir / path; }

}  // namespace

fs::path canonical_run_dir(const fs::path& run_file) {
  fs::path folder = run_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) throw util::IoError::from_errno(ec.value());
  return real;
}

ArtifactPath locate_artifact(const fs::path& run_dir, const fs::path& path) {
  std::error_code ec;
  ArtifactPath located;
  located.canonical = fs::canonical(joined(run_dir, path), ec);
  if (ec) throw util::IoError::from_errno(ec.value());
  const std::optional<fs::path> relative = util::relative_below(run_dir, located.canonical);
  // A path that resolves outside keeps place Outside and an empty relative part.
  if (!relative) return located;
  located.relative = *relative;
  located.place = is_private_artifact(located.relative) ? ArtifactPlace::Private : ArtifactPlace::Inside;
  return located;
}

bool lexically_inside(const fs::path& run_dir, const fs::path& path) {
  return util::relative_below(run_dir, joined(run_dir, path).lexically_normal()).has_value();
}

util::OpenedFile open_artifact(const fs::path& run_dir, const ArtifactPath& artifact) {
  return util::open_file_within(run_dir, artifact.canonical);
}

}  // namespace zorvane::run
