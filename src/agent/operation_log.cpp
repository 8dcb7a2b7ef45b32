#include "agent/operation_log.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/no_follow.hpp"
#include "util/time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::agent {

namespace fs = std::filesystem;

std::string utc_now() { return util::now_rfc3339(); }

void append_operation_report(const std::filesystem::path& events_file, const OperationReport& report) {
  if (events_file.has_parent_path()) util::create_dir_all(events_file.parent_path());
  std::string line;
  try {
    line = json::to_compact(report) + "\n";
  } catch (const json::EncodeError& error) {
    throw util::IoError(util::IoErrorKind::InvalidData, error.what());
  }
  // Never through a link planted at the log: the line would be appended to its target.
  const fs::path folder = events_file.has_parent_path() ? events_file.parent_path() : fs::path(".");
  const util::UniqueFd fd = util::open_append_within(folder, events_file, 0666);
  // The whole line in one write where the file system allows: the command file appends too.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw util::IoError::last_os_error();
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void record_operation(const std::filesystem::path& events_file, const OperationReport& report) {
  try {
    append_operation_report(events_file, report);
  } catch (const util::IoError& error) {
    throw util::Error("failed to write operation event " + events_file.string() + ": " + error.what());
  }
}

}  // namespace zorvane::agent
