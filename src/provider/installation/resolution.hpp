#pragma once

// Finding or installing an agent's command-line program: one resolved program (an absolute,
// canonical path to an executable and the version it reports) from the kind, an optional
// explicit program, an optional version and the install policy.

#include "json/record.hpp"
#include "provider/installation/version.hpp"
#include "vocabulary/install_policy.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::provider::installation {

using namespace std::chrono_literals;

enum class ResolutionSource : std::uint8_t { Explicit, Discovered, Installed };
ZORVANE_ENUM(ResolutionSource, "explicit", "discovered", "installed")

// Written as `provider_resolution.json`; never read back by the system.
struct ResolvedProviderBinary {
  std::string provider;
  std::filesystem::path path;
  std::optional<std::string> requested_version;
  std::string detected_version;
  ResolutionSource source = ResolutionSource::Discovered;

  bool operator==(const ResolvedProviderBinary&) const = default;
  ZORVANE_RECORD(ResolvedProviderBinary, ZORVANE_FIELD(provider), ZORVANE_FIELD(path),
                 ZORVANE_FIELD(requested_version).write_null(), ZORVANE_FIELD(detected_version), ZORVANE_FIELD(source))
};

// Bounds and terminal of one resolution; tests pass short bounds and their own descriptors.
struct ResolveOptions {
  std::chrono::milliseconds version_limit = 10s;
  std::chrono::milliseconds installer_limit = 15min;
  // Where the install question is read and asked, and where progress goes.
  int terminal_input = STDIN_FILENO;
  int terminal_output = STDERR_FILENO;
  // Set when an agent supplied the program: every version probe then runs in the sandbox.
  std::optional<ProbeSandbox> probe_sandbox;
};

// Resolves the program of `kind` ("claude", "codex" or "kimi"). With an explicit program the
// policy plays no part. Otherwise: discovery; when nothing suitable is found and the policy
// allows, the per-version installation lock under `<home>/providers/<kind>/locks`, discovery
// again, confirmation (prompt), the kind's installer and a last discovery. Every probe of one
// canonical path runs once per resolution. Blocks (processes, the lock, the terminal). Throws
// util::Error with the message for the user.
ResolvedProviderBinary resolve_provider_binary(const std::string& kind,
                                               const std::optional<std::filesystem::path>& explicit_program,
                                               const std::optional<std::string>& version,
                                               vocabulary::InstallPolicy policy, const ResolveOptions& options = {});

}  // namespace zorvane::provider::installation
