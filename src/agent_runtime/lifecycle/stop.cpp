// Commanding and stopping a running worker.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/unix_peer.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/socket_path.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

namespace zorvane::agent_runtime::lifecycle {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandIoLimit = 5s;
constexpr auto kSocketPoll = 50ms;
constexpr auto kExitWait = 2s;

// Writes all of it without SIGPIPE; a write that takes nothing fails with "failed to write whole
// buffer", one the socket's send limit ends with "timed out: the worker read nothing for 5s".
// Throws util::IoError.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        throw util::IoError(util::IoErrorKind::TimedOut,
                            "timed out: the worker read nothing for " + std::to_string(kCommandIoLimit.count()) + "s");
      }
      throw util::IoError::last_os_error();
    }
    if (sent == 0) throw util::IoError(util::IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

using util::remove_quietly;

void remove_files(const std::filesystem::path& socket, const std::filesystem::path& metadata) {
  remove_quietly(socket);
  remove_quietly(metadata);
}

[[noreturn]] void mismatched() { throw util::Error("refusing to terminate worker with mismatched identity"); }

// worker.json when it records a worker that can be recognised: a valid pid leading its own group,
// with its start ticks.
std::optional<WorkerMetadata> recorded_worker(const std::filesystem::path& agent_dir) {
  std::optional<WorkerMetadata> metadata;
  try {
    metadata = read_worker_metadata(agent_dir / "runtime" / kWorkerMetadataFile, "");
  } catch (const util::Error&) {
    return std::nullopt;
  }
  const std::optional<pid_t> pid = util::checked_pid(metadata->pid);
  if (!pid || metadata->process_group != *pid || !metadata->process_start_ticks) return std::nullopt;
  return metadata;
}

// Whether the process with these start ticks has ended: its ticks cannot be read or differ (the
// pid was reused), or it is a zombie.
bool process_gone(pid_t pid, std::uint64_t start_ticks) {
  return util::process_start_ticks(pid) != start_ticks || util::process_is_zombie(pid);
}

// Whether the group has no member left.
bool group_empty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// SIGTERM to the group, then SIGKILL to what is left of it after a while.
void end_group(pid_t group) {
  if (group_empty(group)) return;
  signal_group(group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (group_empty(group)) return;
    std::this_thread::sleep_for(kSocketPoll);
  }
  signal_group(group, SIGKILL);
}

}  // namespace

pid_t verify_worker(const WorkerMetadata& metadata, const std::filesystem::path& socket) {
  const std::optional<pid_t> pid = util::checked_pid(metadata.pid);
  const std::optional<pid_t> group = util::checked_pid(metadata.process_group);
  if (!pid || !group || *group != *pid) mismatched();
  if (!same_path_components(metadata.socket, socket)) mismatched();
  if (!metadata.process_start_ticks) throw util::Error("refusing forced cleanup without a process start identifier");
  if (util::process_start_ticks(*group) != metadata.process_start_ticks) {
    throw util::Error("refusing to terminate a stale or reused worker PID");
  }
  std::vector<std::string> args;
  try {
    args = util::process_command_line(*pid);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to verify worker command: ") + error.what());
  }
  if (!is_worker_command_line(args, metadata.session_id)) {
    throw util::Error("refusing to terminate a process that is not the recorded worker");
  }
  return *pid;
}

bool is_worker_command_line(const std::vector<std::string>& args, std::string_view session_id) {
  bool marker = false;
  bool session = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kWorkerRole || args[i] == kPythonWorkerMarker) marker = true;
    if (args[i] == "--session-id" && i + 1 < args.size() && args[i + 1] == session_id) session = true;
  }
  return marker && session;
}

void send_command(const std::filesystem::path& agent_dir, const RuntimeCommand& command) {
  util::UniqueFd fd;
  try {
    fd = connect_within(socket_path(agent_dir), kCommandIoLimit);
    // The socket may sit in a shared folder: nothing goes to a listener of another user.
    daemon_api::client::require_peer_is_current_user(fd.get());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to connect to session worker: ") + error.what());
  }
  try {
    send_all(fd.get(), json::to_compact(command));
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to encode worker command: ") + error.what());
  }
  try {
    send_all(fd.get(), "\n");
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to send worker command: ") + error.what());
  }
}

void signal_group(pid_t group, int signal) {
  if (::kill(-group, signal) != 0 && errno != ESRCH) {
    throw util::Error(std::string("failed to signal worker process group: ") + util::IoError::last_os_error().what());
  }
}

bool wait_for_process_exit(pid_t pid, std::uint64_t start_ticks) {
  const auto gone = [&] { return process_gone(pid, start_ticks); };
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone()) return true;
    std::this_thread::sleep_for(kSocketPoll);
  }
  return gone();
}

bool worker_running(const std::filesystem::path& agent_dir) {
  const std::filesystem::path socket = socket_path(agent_dir);
  if (!path_exists(socket)) return false;
  if (const std::optional<WorkerMetadata> metadata = recorded_worker(agent_dir)) {
    const pid_t pid = *util::checked_pid(metadata->pid);
    return !process_gone(pid, *metadata->process_start_ticks);
  }
  return !refuses_connections(socket);
}

void clear_gone_worker(const std::filesystem::path& agent_dir) {
  if (const std::optional<WorkerMetadata> metadata = recorded_worker(agent_dir)) {
    const pid_t group = *util::checked_pid(metadata->pid);
    const std::optional<std::uint64_t> now = util::process_start_ticks(group);
    const bool leader = now == metadata->process_start_ticks;
    // Still running (its socket went first on its way out): it clears up after itself.
    if (leader && !util::process_is_zombie(group)) return;
    // A pid stays taken while its group has members, so a process with the leader's pid that is not
    // the worker means the worker's group is empty and that pid (and any group of it) is another's.
    if (!now || leader) end_group(group);
  }
  remove_files(socket_path(agent_dir), agent_dir / "runtime" / kWorkerMetadataFile);
}

bool stop_worker(const std::filesystem::path& agent_dir, std::chrono::milliseconds grace) {
  const std::filesystem::path socket = socket_path(agent_dir);
  if (!path_exists(socket)) return false;
  // A worker that is recorded and gone has nothing to be asked or waited for.
  if (recorded_worker(agent_dir) && !worker_running(agent_dir)) {
    clear_gone_worker(agent_dir);
    return true;
  }
  try {
    send_command(agent_dir, RuntimeCommand(command::Shutdown{}));
  } catch (const util::Error&) {
    // The wait below tells whether it went anyway.
  }
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(grace, kStopGraceLimit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!path_exists(socket)) return true;
    std::this_thread::sleep_for(kSocketPoll);
  }
  if (!path_exists(socket)) return true;

  const std::filesystem::path metadata_path = agent_dir / "runtime" / kWorkerMetadataFile;
  const WorkerMetadata metadata = read_worker_metadata(metadata_path, "worker metadata unavailable: ");
  if (metadata.process_start_ticks) {
    const std::optional<pid_t> pid = util::checked_pid(metadata.pid);
    if (!pid) mismatched();
    if (util::process_start_ticks(*pid) != metadata.process_start_ticks) {
      // The recorded worker died; its pid may be someone else's by now.
      remove_files(socket, metadata_path);
      return true;
    }
  }
  const pid_t pid = verify_worker(metadata, socket);
  const std::uint64_t ticks = *metadata.process_start_ticks;

  signal_group(pid, SIGTERM);
  if (wait_for_process_exit(pid, ticks)) {
    remove_files(socket, metadata_path);
    return true;
  }
  // Checked again right before the harder signal: gone by now, or still the recorded worker.
  if (util::process_start_ticks(pid) != ticks || util::process_is_zombie(pid)) {
    remove_files(socket, metadata_path);
    return true;
  }
  verify_worker(metadata, socket);
  signal_group(pid, SIGKILL);
  if (wait_for_process_exit(pid, ticks)) {
    remove_files(socket, metadata_path);
    return true;
  }
  throw util::Error(fmt::format("worker {} did not exit after SIGKILL", pid));
}

}  // namespace zorvane::agent_runtime::lifecycle
