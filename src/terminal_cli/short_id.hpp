#pragma once

#include <string_view>

namespace zorvane::terminal_cli {

// The short form of a runtime id shown to people: its first 8 bytes, or the whole id when it
// is no longer or the cut would fall inside a character. A view into `id`.
std::string_view short_id(std::string_view id);

}  // namespace zorvane::terminal_cli
