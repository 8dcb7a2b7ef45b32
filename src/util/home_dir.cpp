#include "util/home_dir.hpp"

#include "util/error.hpp"

#include <cstdlib>

namespace zorvane::util {

std::filesystem::path zorvane_home_dir() {
  if (const char* home = std::getenv("ZORVANE_HOME")) {
    return std::filesystem::path(home);
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".zorvane";
  }
  throw Error("user home is unavailable; set ZORVANE_HOME");
}

}  // namespace zorvane::util
