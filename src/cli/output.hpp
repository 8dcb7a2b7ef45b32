#pragma once

#include <string_view>

namespace zorvane::cli {

// Writes a command's result on standard output and flushes it, so that it stays even when the
// process ends through exit_error afterwards.
void print_out(std::string_view text);

}  // namespace zorvane::cli
