/*
 * Picks the program a daemon is started from by trying, in order, an explicit environment
 * variable, the running executable and each PATH directory, returning the first candidate that
 * names a regular file.
 */
#include "daemon_api/client/executable.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zorvane::daemon_api::client {

namespace {

using util::names_regular_file;

}  // namespace

std::filesystem::path find_zorvane_executable() {
  if (const char* bin = std::getenv("ZORVANE_BIN"); bin && *bin) {
    const std::filesystem::path path(bin);
    if (names_regular_file(path)) {
      return path;
    }
    throw util::Error("ZORVANE_BIN does not name a file: " + path.string());
  }
  try {
    std::filesystem::path current = util::current_exe();
    // Only a running executable whose stem is "zorvane" is used; any other name, or a path that
    // cannot be read, falls through to the PATH search.
    if (current.stem() == "zorvane") {
      return current;
    }
  } catch (const util::IoError&) {
    // Fall through to PATH.
  }
  const char* search = std::getenv("PATH");
  if (!search) {
    throw util::Error("daemon is not running and PATH is unavailable; set ZORVANE_BIN");
  }
  std::string_view rest(search);
  for (;;) {
    const std::size_t colon = rest.find(':');
    // An empty PATH entry yields the relative path "zorvane"; with "/bin:", the loop tries
    // "/bin/zorvane", then removes the prefix, leaves an empty rest and tries "zorvane" last.
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "zorvane";
    if (names_regular_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  throw util::Error("daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN");
}

}  // namespace zorvane::daemon_api::client
