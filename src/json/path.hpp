#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane::json {

// The path, from the top of the document down, of the value that holds `offset` in `text`
// (typically where a DecodeError stopped): member names joined by ".", array positions as
// "[n]" right after their array's name ("runs[0].id"). Empty at the top level, and between a
// member's name and its ':' (the failure belongs to the enclosing object then). Works on text
// that is malformed after `offset`.
std::string path_at(std::string_view text, std::size_t offset);

}  // namespace zorvane::json
