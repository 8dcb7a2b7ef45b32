/*
 * Searches PATH directly instead of through a shell: programs_on_path splits PATH at colons and
 * stats each absolute entry joined with the name, and find_program takes the first hit.
 */
#include "sandbox/find_program.hpp"

#include "util/error.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zorvane::sandbox {

std::vector<std::filesystem::path> programs_on_path(std::string_view name) {
  std::vector<std::filesystem::path> found;
  const char* path = std::getenv("PATH");
  if (!path) return found;
  const std::string_view entries(path);
  std::size_t start = 0;
  // The `<=` lets the text after the last colon be read too: "/usr/bin:" gives "/usr/bin" and then
  // an empty entry, which is skipped.
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry = entries.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0) found.push_back(std::move(candidate));
  }
  return found;
}

std::filesystem::path find_program(std::string_view name, std::string_view label) {
  std::vector<std::filesystem::path> found = programs_on_path(name);
  if (found.empty()) throw util::Error(std::string(label) + " was not found in PATH");
  return std::move(found.front());
}

}  // namespace zorvane::sandbox
