#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::provider::installation {

// The vendor's documented address of Claude's install script.
inline constexpr const char* kClaudeInstallScriptUrl = "https://claude.ai/install.sh";

enum class ProgramKind : std::uint8_t { Claude, Codex, Kimi };

// The fixed description of one agent kind's program.
struct InstallSpec {
  ProgramKind kind;
  std::string name;  // the kind word and the program's name

  // How a person would install it: "claude install {}" or the script hint, "npm install -g
  // @openai/codex@{}" ("latest" without a version), "uv tool install kimi-cli[=={}]".
  std::string install_hint(const std::optional<std::string>& version) const;
  // " version {}" with a version, else nothing.
  static std::string version_suffix(const std::optional<std::string>& version);
};

// The spec of "claude", "codex" or "kimi" (exact); otherwise throws util::Error
// "unknown agent kind '{}'".
InstallSpec install_spec(const std::string& kind);

// The managed installation of one version: `<providers>/<version or "latest">`.
std::filesystem::path managed_dir(const std::filesystem::path& providers, const std::optional<std::string>& version);

}  // namespace zorvane::provider::installation
