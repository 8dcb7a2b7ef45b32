/*
 * Finds an installed agent program for a kind, optionally matching a requested version.
 * VersionProbe caches each program's version result by canonical path, so discovery and later
 * checks share one run per program. discover sends Claude through an ordered candidate list, and
 * Codex and Kimi through their managed folder and then PATH. Probe failures are kept as messages
 * instead of being thrown, which lets discovery prefer a program whose version matched and fall
 * back to one that could not be probed.
 */
#include "provider/installation/discovery.hpp"

#include "provider/installation/executable.hpp"
#include "provider/installation/version.hpp"
#include "util/error.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace zorvane::provider::installation {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
  struct stat info;
  // stat follows links, so a link to a regular file counts.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// `name` on PATH, checked against the requested version.
std::optional<fs::path> discover_matching_path(const std::string& name, const std::optional<std::string>& version,
                                               VersionProbe& probe) {
  auto found = find_on_path(name);
  // Without a requested version the PATH hit is returned unprobed.
  if (!found || !version) return found;
  const auto& result = probe.probe(*found);
  // Only a successful probe reporting another version rejects the program; a failed probe still
  // returns the path.
  if (result.index() == 0 && std::get<0>(result) != *version) return std::nullopt;
  return found;
}

std::optional<fs::path> discover_claude(const std::optional<std::string>& version,
                                        const std::optional<fs::path>& providers, VersionProbe& probe) {
  // Holds the first candidate whose probe failed, returned only when no candidate matched; e.g.
  // for version 2.0 with A failing and B reporting 1.0, B is skipped and A comes back.
  std::optional<fs::path> fallback;
  for (const fs::path& candidate : claude_candidates(version, providers)) {
    if (!is_regular(candidate)) continue;
    const auto& result = probe.probe(candidate);
    if (result.index() == 1) {
      if (!fallback) fallback = candidate;
      continue;
    }
    // With no version requested, the first candidate whose probe succeeds wins.
    if (!version || std::get<0>(result) == *version) return candidate;
  }
  return fallback;
}

}  // namespace

const std::variant<std::string, std::string>& VersionProbe::probe(const fs::path& path) {
  std::error_code error;
  fs::path key = fs::canonical(path, error);
  // When canonicalisation fails, the path as given becomes the cache key.
  if (error) key = path;
  auto found = results_.find(key);
  // The returned reference stays valid across later insertions, since std::map moves no nodes,
  // until forget() clears the map.
  if (found != results_.end()) return found->second;
  std::variant<std::string, std::string> result;
  try {
    // Only util::Error becomes a cached failure; any other exception propagates and nothing is
    // stored for the path.
    result.emplace<0>(detect_standard_version(key, limit_, sandbox_));
  } catch (const util::Error& failure) {
    result.emplace<1>(failure.what());
  }
  return results_.emplace(key, std::move(result)).first->second;
}

std::string VersionProbe::version_of(const fs::path& path) {
  const auto& result = probe(path);
  if (result.index() == 1) throw util::Error(std::get<1>(result));
  return std::get<0>(result);
}

std::vector<fs::path> claude_candidates(const std::optional<std::string>& version,
                                        const std::optional<fs::path>& providers) {
  std::vector<fs::path> candidates;
  if (providers) candidates.push_back(managed_dir(*providers, version) / "bin" / "claude");
  const auto user_home = home();
  std::vector<fs::path> usual;
  // This candidate is the versioned file itself, not a folder.
  if (version && user_home) usual.push_back(*user_home / ".local" / "share" / "claude" / "versions" / *version);
  if (auto on_path = find_on_path("claude")) usual.push_back(*on_path);
  if (user_home) {
    for (const fs::path& extra :
         {*user_home / ".local" / "bin" / "claude", *user_home / ".claude" / "local" / "claude"}) {
      // Duplicates are checked only within the usual places, not against the managed candidate.
      if (std::find(usual.begin(), usual.end(), extra) == usual.end()) usual.push_back(extra);
    }
  }
  candidates.insert(candidates.end(), usual.begin(), usual.end());
  return candidates;
}

std::optional<fs::path> discover(const InstallSpec& spec, const std::optional<std::string>& version,
                                 const std::optional<fs::path>& providers, VersionProbe& probe) {
  switch (spec.kind) {
    case ProgramKind::Claude:
      return discover_claude(version, providers, probe);
    case ProgramKind::Codex:
    case ProgramKind::Kimi: {
      if (providers) {
        const fs::path managed = spec.kind == ProgramKind::Codex
                                     ? managed_dir(*providers, version) / "node_modules" / ".bin" / "codex"
                                     : managed_dir(*providers, version) / "bin" / "kimi";
        // The managed program is returned without probing, since its folder already belongs to the
        // requested version; the Codex path follows npm's --prefix layout and the Kimi path the
        // bin folder that install sets for uv.
        if (is_regular(managed)) return managed;
      }
      return discover_matching_path(spec.name, version, probe);
    }
  }
  // Reached only for a kind value outside the enumerators.
  return std::nullopt;
}

}  // namespace zorvane::provider::installation
