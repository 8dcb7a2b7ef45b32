#pragma once

// How the runtime commands show the daemon's runtimes.

#include "daemon_api/protocol/runtime.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zorvane::cli {

// "terminal" or "agent".
std::string_view type_word(vocabulary::RuntimeKind kind);

// The activity ("idle", "working") of a running runtime that reports one, else the state's name.
std::string_view status_word(const daemon_api::protocol::RuntimeDescriptor& runtime);

// The `list` table: a header and one row per runtime in the given order, or
// "No persistent terminals or agents." for none. Every line ends with a line feed; control
// characters in names and folders are written as escapes (\n, \r, \t, \x1b, \u{9b}).
std::string runtime_table(const std::vector<daemon_api::protocol::RuntimeDescriptor>& runtimes);

// The `list --json` form: a pretty array and a line feed.
std::string runtime_json(const std::vector<daemon_api::protocol::RuntimeDescriptor>& runtimes);

}  // namespace zorvane::cli
