#pragma once

// Where a new terminal starts: a folder inside the app root.

#include "http/message.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zorvane::app::terminals {

// A refusal is the status and message to answer with.
struct CwdRefusal {
  http::Status status;
  std::string message;
};

// `cwd` (absolute, or relative to the canonical `root`; empty or absent: `root`), canonical.
// Refuses with 400 "invalid terminal directory: {os error}", 403 "terminal directory must be
// inside the app root" (a link out of the root included). Reads the file system.
std::variant<std::filesystem::path, CwdRefusal> resolve_cwd(const std::filesystem::path& root,
                                                            const std::optional<std::string>& cwd);

}  // namespace zorvane::app::terminals
