/*
 * Finds programs through PATH and checks a program path before it is used. path_folders splits
 * PATH on colons; find_on_path and exists_on_path walk those folders in order.
 * canonical_executable uses find_on_path for bare names, canonicalises any other path, then checks
 * the file's kind, size and execute bits.
 */
#include "provider/installation/executable.hpp"

#include "util/error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zorvane::provider::installation {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> path_folders() {
  std::vector<std::string> folders;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return folders;
  std::string_view rest(value);
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Empty entries are kept, e.g. "a::b" gives "a", "", "b"; an empty folder leaves the bare
    // name, which is then resolved against the working directory.
    folders.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& name) {
  for (const std::string& folder : path_folders()) {
    const fs::path candidate = fs::path(folder) / name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) return std::nullopt;
    return canonical;
  }
  return std::nullopt;
}

bool exists_on_path(const std::string& name) {
  for (const std::string& folder : path_folders()) {
    struct stat info;
    // stat follows links, so a dangling link does not count, but a folder or any other existing
    // file does.
    if (::stat((fs::path(folder) / name).c_str(), &info) == 0) return true;
  }
  return false;
}

fs::path canonical_executable(const fs::path& path) {
  fs::path canonical;
  // "claude" has one component and "./claude" has two, so only a plain relative name is looked up
  // on PATH.
  const auto parts = std::distance(path.begin(), path.end());
  if (parts == 1 && !path.is_absolute()) {
    auto found = find_on_path(path.string());
    if (!found) throw util::Error("agent binary '" + path.string() + "' was not found in PATH");
    canonical = *found;
  } else {
    std::error_code error;
    canonical = fs::canonical(path, error);
    if (error) {
      throw util::Error("agent binary was not found at " + path.string() + ": " + util::os_error_text(error.value()));
    }
  }
  struct stat info;
  if (::stat(canonical.c_str(), &info) != 0) {
    throw util::Error("failed to inspect " + canonical.string() + ": " + util::os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode) || info.st_size == 0) {
    throw util::Error("agent binary is not a non-empty file: " + canonical.string());
  }
  // Any one of the owner, group or other execute bits is enough; whether this process may actually
  // run the file is not checked.
  if ((info.st_mode & 0111) == 0) throw util::Error("agent binary is not executable: " + canonical.string());
  return canonical;
}

}  // namespace zorvane::provider::installation
