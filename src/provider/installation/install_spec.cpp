/*
 * Describes each supported agent kind: its program name, how a person would install a given
 * version, and where a managed installation of that version lives under the providers folder.
 */
#include "provider/installation/install_spec.hpp"

#include "util/error.hpp"

namespace zorvane::provider::installation {

std::string InstallSpec::version_suffix(const std::optional<std::string>& version) {
  return version ? " version " + *version : std::string();
}

std::string InstallSpec::install_hint(const std::optional<std::string>& version) const {
  switch (kind) {
    case ProgramKind::Claude:
      // A version is installed by the existing launcher; without one, the hint is the install
      // script piped to bash.
      if (version) return "claude install " + *version;
      return std::string("curl -fsSL ") + kClaudeInstallScriptUrl + " | bash";
    case ProgramKind::Codex:
      // Without a version this gives "@openai/codex@latest".
      return "npm install -g @openai/codex@" + version.value_or("latest");
    case ProgramKind::Kimi:
      return "uv tool install kimi-cli" + (version ? "==" + *version : std::string());
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

InstallSpec install_spec(const std::string& kind) {
  if (kind == "claude") return {ProgramKind::Claude, "claude"};
  if (kind == "codex") return {ProgramKind::Codex, "codex"};
  if (kind == "kimi") return {ProgramKind::Kimi, "kimi"};
  throw util::Error("unknown agent kind '" + kind + "'");
}

std::filesystem::path managed_dir(const std::filesystem::path& providers, const std::optional<std::string>& version) {
  // Every unversioned install shares the "latest" folder; e.g. providers "/p" with version "1.2"
  // gives "/p/1.2".
  return providers / version.value_or("latest");
}

}  // namespace zorvane::provider::installation
