#pragma once

#include "provider/installation/discovery.hpp"
#include "provider/installation/install_spec.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::provider::installation {

// Where an installer shows itself and how long it may run.
struct InstallerTerminal {
  int output;  // progress lines ("Installing {}{}: {}")
  std::chrono::milliseconds limit;
};

// Asks "{}{} is not installed. Install now? [y/N] " on `output` and reads one line from `input`;
// "y" or "yes" (any case, blanks around) accepts. Throws util::Error: the non-interactive message
// when either descriptor is not a terminal (nothing is asked), "{} installation cancelled" for any
// other answer or the end of input.
void confirm_install(const InstallSpec& spec, const std::optional<std::string>& version, int input, int output);

// Runs the kind's installer with the terminal's streams: npm into `<providers>/<v>` (Codex), uv
// with its tool folders there (Kimi), Claude's own `install <version>` or the vendor script
// (downloaded over HTTPS only into a private folder, run with bash, then removed). Throws
// util::Error.
void install(const InstallSpec& spec, const std::optional<std::string>& version, const std::filesystem::path& providers,
             const InstallerTerminal& terminal, VersionProbe& probe);

// Runs the command with inherited standard streams, at most `limit`. Throws util::Error "failed
// to {}: {}" (description, the start failure or "timed out after {} seconds") or "failed to {}:
// command exited with {}".
void run_inherited(const util::Command& command, const std::string& description, std::chrono::milliseconds limit);

}  // namespace zorvane::provider::installation
