#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::provider::installation {

// A requested version: not empty, only ASCII letters, digits and ".-_+", not "." or ".." (which
// would name a folder above the managed installation), and not "latest" in any letter case.
// Throws util::Error with the message for the user.
void validate_requested_version(std::string_view version);

// The first word of `text` that looks like a version ("codex-cli 0.46.0" gives "0.46.0",
// "v2.3.1" gives "2.3.1", "(1.2.3)," gives "1.2.3"); nothing when no word does.
std::optional<std::string> extract_version(std::string_view text);

// Where a version probe runs a program someone else supplied (an agent, from inside its
// sandbox): in the base sandbox with the program alone, seen there as /sandbox-bin/{guest_name}
// (sandbox::wrap_program_alone), never on the host.
struct ProbeSandbox {
  std::string guest_name;
  bool enable_weaker_nested_sandbox = false;
};

// Runs `<path> --version` (standard input closed, at most `limit`; inside `sandbox` when given)
// and extracts the version from its standard output and error joined by a space. Throws util::Error: "failed to run {}
// --version: {}", "{} --version exited with {}: {}", "could not parse a version from {}
// --version output: {}"; a run past its bound fails as "failed to run {} --version: timed out
// after {} seconds".
std::string detect_standard_version(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                    const std::optional<ProbeSandbox>& sandbox = std::nullopt);

}  // namespace zorvane::provider::installation
