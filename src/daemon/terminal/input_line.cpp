/*
 * Tracks a partly typed input line across calls. The caller keeps `line` between calls; each call
 * edits it byte by byte and moves out every line that a CR or LF finishes.
 */
#include "daemon/terminal/input_line.hpp"

#include <utility>

namespace zorvane::daemon::terminal {

std::vector<std::string> scan_input_line(std::string& line, std::string_view bytes) {
  std::vector<std::string> completed;
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == 8 || byte == 127) {
      if (!line.empty()) line.pop_back();
    } else if (byte == '\r' || byte == '\n') {
      // The line is moved out and left empty, so CR LF completes the typed line and then an empty
      // one.
      completed.push_back(std::exchange(line, {}));
    } else if (byte >= 32 && line.size() < kInputLineLimit) {
      line.push_back(ch);
    }
  }
  return completed;
}

}  // namespace zorvane::daemon::terminal
