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

// Runs `<path> --version` (standard input closed, at most `limit`) and extracts the version from
// its standard output and error joined by a space. Throws util::Error: "failed to run {}
// --version: {}", "{} --version exited with {}: {}", "could not parse a version from {}
// --version output: {}"; a run past its bound fails as "failed to run {} --version: timed out
// after {} seconds".
std::string detect_standard_version(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace zorvane::provider::installation
