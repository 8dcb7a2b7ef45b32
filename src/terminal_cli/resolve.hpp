#pragma once

#include "daemon_api/protocol/runtime.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zorvane::terminal_cli {

// The terminal a user's target names among the runtimes the daemon listed: an exact id, else a
// unique id prefix, else a unique title. Agent runtimes are never matched. Throws util::Error
// with "terminal not found: {target}" or the ambiguity message.
daemon_api::protocol::RuntimeDescriptor resolve_terminal(
    const std::vector<daemon_api::protocol::RuntimeDescriptor>& runtimes, std::string_view target);

// "terminal target is ambiguous: {target}; matches: {title} ({short id}), ..."
std::string ambiguous_target(std::string_view target,
                             const std::vector<const daemon_api::protocol::RuntimeDescriptor*>& matches);

}  // namespace zorvane::terminal_cli
