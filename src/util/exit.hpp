#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace zorvane::util {

// Writes "Error: {message}" and a line feed on standard error and ends the process at once with
// status 1. What was already written to standard output is flushed first and stays.
[[noreturn]] void exit_error(std::string_view message);
[[noreturn]] inline void exit_error(const std::exception& error) { exit_error(std::string_view(error.what())); }

// Runs `step` and yields its value; any exception it throws ends the process through exit_error.
template <class F>
decltype(auto) or_exit(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const std::exception& error) {
    // A command's last stop: foreign errors (the standard library's, Boost's) are reported too.
    exit_error(error);
  }
}

}  // namespace zorvane::util
