/*
 * Launches the daemon as a detached child. The private directories are prepared first. The log is
 * then opened once and duplicated so standard output and error each get a descriptor of their own.
 * Every failure, the spawn's included, comes back as util::Error with a prefixed message.
 */
#include "daemon_api/client/daemon_process.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zorvane::daemon_api::client {

util::Child start_daemon_process(const paths::DaemonPaths& paths, const std::filesystem::path& executable) {
  try {
    paths.prepare();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to prepare daemon paths: ") + error.what());
  }
  // Both copies are the launcher's own and close when this returns; the child keeps its inherited
  // descriptors.
  util::UniqueFd log(::open(paths.log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) {
    throw util::Error(std::string("failed to open daemon log: ") + util::IoError::last_os_error().what());
  }
  // F_DUPFD_CLOEXEC gives a second descriptor on the same open file, so output and error share one
  // append offset and interleave in a single log.
  util::UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!log_copy) {
    throw util::Error(std::string("failed to clone daemon log: ") + util::IoError::last_os_error().what());
  }
  util::Command command(executable);
  command.arg("daemon")
      .arg("serve")
      .env("ZORVANE_DAEMON_RUNTIME_DIR", paths.runtime_root().string())
      .env("ZORVANE_DAEMON_STATE_DIR", paths.state_root().string())
      .set_stdin(util::Stdio::null())
      .set_stdout(util::Stdio::fd(log.get()))
      .set_stderr(util::Stdio::fd(log_copy.get()))
      .new_process_group()
      .kill_on_drop(util::KillOnDrop::No);
  try {
    return command.spawn();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to launch daemon: ") + error.what());
  }
}

}  // namespace zorvane::daemon_api::client
