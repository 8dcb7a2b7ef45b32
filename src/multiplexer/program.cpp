#include "multiplexer/program.hpp"

#include "utf8/utf8.hpp"

#include <exception>

namespace zorvane::multiplexer {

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
