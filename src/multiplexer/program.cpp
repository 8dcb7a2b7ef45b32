#include "multiplexer/program.hpp"

#include "utf8/utf8.hpp"

#include <exception>

namespace zorvane::multiplexer {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> query(util::Command command) noexcept {
  try {
    command.set_stdin(util::Stdio::null()).set_stderr(util::Stdio::null());
    util::Output output = command.output_within(kCommandLimit);
    if (!output.status.success()) return std::nullopt;
    return utf8::lossy(output.stdout_data);
  } catch (const std::exception&) {
    // Starting a program can fail in the standard library too; a query never fails.
    return std::nullopt;
  }
}

util::ExitStatus run_to_end(const util::Command& command) {
  util::Child child = command.spawn();
  return child.wait_within(kCommandLimit);
}

bool succeeds(util::Command command) noexcept {
  try {
    return run_to_end(command).success();
  } catch (const std::exception&) {
    // As in query: nothing may escape.
    return false;
  }
}

}  // namespace zorvane::multiplexer
