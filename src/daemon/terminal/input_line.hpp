#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::terminal {

inline constexpr std::size_t kInputLineLimit = 4096;

// Follows what is typed into a terminal: BS and DEL remove the last byte, CR and LF complete
// the line (even an empty one), other control bytes are ignored and printable bytes are kept up
// to 4096. Returns the lines these bytes completed, in order.
std::vector<std::string> scan_input_line(std::string& line, std::string_view bytes);

}  // namespace zorvane::daemon::terminal
