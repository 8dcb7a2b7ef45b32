/*
 * Writes and reads the marker that signals a daemon handover. The replaced daemon creates it
 * holding its process id and removes it on destruction, while launchers trust it only while it is
 * fresh and that process is alive.
 */
#include "daemon_api/client/replacement_marker.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace zorvane::daemon_api::client {

std::filesystem::path replacement_marker_path(const paths::DaemonPaths& paths) {
  return paths.runtime_dir() / "daemon.replacing";
}

bool replacement_in_progress(const paths::DaemonPaths& paths) {
  const std::filesystem::path path = replacement_marker_path(paths);
  std::optional<std::string> text;
  try {
    text = util::read_file_if_exists(path);
  } catch (const util::IoError&) {
    return false;
  }
  if (!text) return false;
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  // A marker whose time cannot be read, or that is past its lifetime, counts as absent, so a stale
  // one cannot block launchers forever.
  if (error || std::filesystem::file_time_type::clock::now() - written > kReplacementMarkerLifetime) return false;
  pid_t pid = 0;
  const auto [end, parse_error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // Text that does not start with a number, or a zero or negative id, means no replacement is
  // running.
  if (parse_error != std::errc() || pid <= 0) return false;
  return util::process_exists(pid);
}

ReplacementMarker::ReplacementMarker(const paths::DaemonPaths& paths) : path_(replacement_marker_path(paths)) {
  util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw util::IoError::last_os_error();
  util::write_all(fd.get(), std::to_string(::getpid()));
}

ReplacementMarker::~ReplacementMarker() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace zorvane::daemon_api::client
