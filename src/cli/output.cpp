/*
 * Writes command results to standard output, flushing at once.
 */
#include "cli/output.hpp"

#include <cstdio>

namespace zorvane::cli {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zorvane::cli
