/*
 * Finds and launches the desktop app. find_desktop_app uses ZORVANE_DESKTOP_BIN when it is set.
 * Otherwise it tries, in order, the two names beside this executable, a per-user Applications
 * bundle and the system bundle. open_desktop_app starts the chosen file with its output discarded.
 * Both report problems as util::Error.
 */
#include "cli/desktop_app.hpp"

#include "util/error.hpp"
#include "util/path.hpp"
#include "util/process.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace zorvane::cli {

namespace fs = std::filesystem;

namespace {

// stat follows symlinks, so a link to a regular file counts, while directories and missing paths
// do not.
bool is_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

fs::path find_desktop_app() {
  if (const char* configured = std::getenv("ZORVANE_DESKTOP_BIN")) {
    // If the variable is set but wrong, that is an error; the search below is not tried.
    if (!is_file(configured)) {
      throw util::Error(std::string("ZORVANE_DESKTOP_BIN does not point to a file: ") + configured);
    }
    return configured;
  }
  fs::path self;
  try {
    self = util::current_exe();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to locate Zorvane: ") + error.what());
  }
  std::vector<fs::path> candidates;
  if (self.has_parent_path()) {
    candidates.push_back(self.parent_path() / "Zorvane");
    candidates.push_back(self.parent_path() / "zorvane-desktop");
  }
  if (const char* home = std::getenv("HOME")) {
    candidates.push_back(fs::path(home) / "Applications/Zorvane.app/Contents/MacOS/Zorvane");
  }
  candidates.push_back("/Applications/Zorvane.app/Contents/MacOS/Zorvane");
  for (const fs::path& candidate : candidates) {
    // Skipping the running executable keeps it from launching itself when it is the file named
    // Zorvane in its own folder.
    if (is_file(candidate) && candidate != self) return candidate;
  }
  throw util::Error("could not find the Zorvane desktop app; set ZORVANE_DESKTOP_BIN to its executable");
}

void open_desktop_app(const fs::path& app) {
  try {
    util::Command command(app);
    command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
    // The child is detached and not waited on, so the call returns once the app is spawned.
    command.spawn().detach();
  } catch (const util::IoError& error) {
    throw util::Error("failed to open Zorvane desktop app '" + app.string() + "': " + error.what());
  }
}

}  // namespace zorvane::cli
