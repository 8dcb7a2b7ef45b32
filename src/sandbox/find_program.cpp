#include "sandbox/find_program.hpp"

#include "util/error.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace zorvane::sandbox {

std::filesystem::path find_program(std::string_view name, std::string_view label) {
  const std::string missing = std::string(label) + " was not found in PATH";
  const char* path = std::getenv("PATH");
  if (!path) throw util::Error(missing);
  const std::string_view entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry = entries.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(entry) / name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0) return candidate;
  }
  throw util::Error(missing);
}

}  // namespace zorvane::sandbox
