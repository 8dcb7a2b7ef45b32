#pragma once

#include <string_view>
#include <vector>

namespace zorvane::util {

// The lines of a text: split at line feeds, a carriage return at a line's end dropped; a last line
// without a line feed counts; none for the empty text.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zorvane::util
