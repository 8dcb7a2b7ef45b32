#pragma once

#include "provider/installation/install_spec.hpp"
#include "provider/installation/version.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::provider::installation {

// The version probe of one resolution: `--version` runs once per canonical path, however many
// steps ask (discovery, the final check).
class VersionProbe {
 public:
  explicit VersionProbe(std::chrono::milliseconds limit, std::optional<ProbeSandbox> sandbox = std::nullopt)
      : limit_(limit), sandbox_(std::move(sandbox)) {}

  // The reported version, or the probe's failure message.
  const std::variant<std::string, std::string>& probe(const std::filesystem::path& path);
  // The reported version; throws util::Error with the probe's message.
  std::string version_of(const std::filesystem::path& path);
  // Forgets every result (after an installer may have replaced files).
  void forget() { results_.clear(); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  std::optional<ProbeSandbox> sandbox_;
  // By canonical path: index 0 a version, index 1 a failure message.
  std::map<std::filesystem::path, std::variant<std::string, std::string>> results_;
};

// Where the program of the kind is found: the managed installation under `providers` first
// (when given), then the kind's usual places (see discover_claude). A requested version must be
// the one the program reports, except that a program whose probe fails is still returned (the
// final check reports why).
std::optional<std::filesystem::path> discover(const InstallSpec& spec, const std::optional<std::string>& version,
                                              const std::optional<std::filesystem::path>& providers,
                                              VersionProbe& probe);

// The candidates for Claude, in order: `<providers>/<v>/bin/claude`; with a version and HOME,
// `$HOME/.local/share/claude/versions/<version>`; `claude` on PATH; with HOME,
// `$HOME/.local/bin/claude` and `$HOME/.claude/local/claude` unless already listed.
std::vector<std::filesystem::path> claude_candidates(const std::optional<std::string>& version,
                                                     const std::optional<std::filesystem::path>& providers);

}  // namespace zorvane::provider::installation
