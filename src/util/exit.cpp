#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace zorvane::util {

void exit_error(std::string_view message) {
  std::cout.flush();
  std::fflush(stdout);
  std::string line = "Error: ";
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // No orderly shutdown: threads of a running asynchronous runtime may still be working.
  std::_Exit(1);
}

}  // namespace zorvane::util
