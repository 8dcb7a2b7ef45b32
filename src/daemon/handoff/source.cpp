/*
 * Implements the old daemon's side of the handoff. The caller picks a path with
 * private_socket_path, listens there with bind_private and starts the replacement with
 * spawn_import. It then calls accept_and_send_manifest, send_fds, report_socket_released,
 * wait_ready and commit, in that order, on the returned connection; each step writes or awaits the
 * line the replacement's matching function expects. terminate_child tears a replacement down after
 * a failed step, and every protocol failure surfaces as util::IoError.
 */
#include "daemon/handoff/source.hpp"

#include "daemon/handoff/descriptor_passing.hpp"
#include "daemon/handoff/token.hpp"
#include "daemon_api/socket/private_directory.hpp"
#include "util/accept_loop.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace zorvane::daemon::handoff {

namespace {

// Paths of up to 99 bytes stay in the runtime directory; anything longer moves to a short per-user
// directory under /tmp so bind's sun_path limit is not reached.
constexpr std::size_t kMaxPrivateSocketPathBytes = 99;
// Upper bound on each poll wait in the accept loop, so the deadline is rechecked at least once a
// second.
constexpr std::chrono::milliseconds kAcceptPoll{1000};
// How long terminate_child waits after SIGTERM before sending SIGKILL, checking for an exit every
// kTerminatePoll.
constexpr std::chrono::milliseconds kTerminateGrace{500};
constexpr std::chrono::milliseconds kTerminatePoll{20};

[[noreturn]] void fail(util::IoErrorKind kind, const std::string& message) { throw util::IoError(kind, message); }

void check(int result) {
  if (result < 0) throw util::IoError::last_os_error();
}

}  // namespace

std::filesystem::path private_socket_path(const std::filesystem::path& runtime_dir) {
  // The process id and the first eight characters of a fresh UUID keep separate attempts apart,
  // e.g. replace-4242-<8 chars>.sock for pid 4242.
  const std::string name =
      "replace-" + std::to_string(::getpid()) + "-" + util::new_uuid_simple().substr(0, 8) + ".sock";
  std::filesystem::path path = runtime_dir / name;
  if (path.native().size() > kMaxPrivateSocketPathBytes) {
    // The fallback keeps the same file name, while the effective uid in the directory name
    // separates users sharing /tmp.
    path = std::filesystem::path("/tmp/zorvane-" + std::to_string(::geteuid())) / name;
  }
  return path;
}

util::UniqueFd bind_private(const std::filesystem::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) fail(util::IoErrorKind::InvalidInput, "socket has no parent");
  daemon_api::socket::ensure_private_directory(path.parent_path());
  std::error_code ignored;
  // A leftover socket file would make bind fail with EADDRINUSE; a missing file is not an error
  // here.
  std::filesystem::remove(path, ignored);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    fail(util::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());

  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(listener.get());
  check(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  check(::listen(listener.get(), SOMAXCONN));
  // The socket file is narrowed to its owner right after bind creates it, before the replacement
  // is started.
  check(::chmod(path.c_str(), 0600));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  check(flags);
  // Non-blocking so that accept4 in accept_and_send_manifest returns EAGAIN instead of blocking
  // past its deadline.
  check(::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK));
  return listener;
}

util::Child spawn_import(const std::filesystem::path& executable, const std::filesystem::path& socket_path,
                         const std::string& token, const std::filesystem::path& runtime_root,
                         const std::filesystem::path& state_root) {
  const std::filesystem::path log = state_root / "daemons" / "default" / "daemon.log";
  // The pipe stays alive until spawn, so the descriptor named by keep_fd is still open when the
  // child starts.
  TokenPipe pipe = TokenPipe::carrying(token);
  util::Command command(executable);
  command.arg("daemon-handoff-import")
      .arg("--socket")
      .arg(socket_path.string())
      .arg("--token")
      .arg(pipe.argument())
      .keep_fd(pipe.child_fd())
      .env("ZORVANE_DAEMON_RUNTIME_DIR", runtime_root.string())
      .env("ZORVANE_DAEMON_STATE_DIR", state_root.string())
      .set_stdin(util::Stdio::null())
      .set_stdout(util::Stdio::file(log, true, 0600))
      .set_stderr(util::Stdio::file(log, true, 0600))
      .new_process_group()
      .kill_on_drop(util::KillOnDrop::Group);
  // The child gets its own process group, so terminate_child's kill_group reaches the replacement
  // and anything it starts; kill_on_drop covers a Child dropped without that call.
  return command.spawn();
}

Connection accept_and_send_manifest(int listener, const std::filesystem::path& socket_path, const std::string& token,
                                    const HandoffManifest& manifest) {
  // One deadline covers the whole wait for a connection, however many accept attempts fail along
  // the way.
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  Connection connection;
  for (;;) {
    // SOCK_CLOEXEC keeps the accepted connection out of any process this daemon spawns later.
    connection = util::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) break;
    // The one list of failures that say nothing about the listener; any other ends the handoff.
    const int error = errno;
    if (!util::is_transient_accept_errno(error)) throw util::IoError::from_errno(error);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      fail(util::IoErrorKind::TimedOut, "replacement daemon did not connect");
    }
    // Woken by the connection itself; the deadline is checked again either way. After a failure
    // other than "none waiting" the listener is ready at once, so the wait is a pause instead.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(util::kAcceptPause)));
      continue;
    }
    pollfd ready{listener, POLLIN, 0};
    // A poll interrupted by a signal simply loops back to accept4, which rechecks the deadline.
    if (::poll(&ready, 1, static_cast<int>(std::min(left, kAcceptPoll).count())) < 0 && errno != EINTR) {
      throw util::IoError::last_os_error();
    }
  }
  // The accepted socket must block, whatever the listener's mode.
  const int flags = ::fcntl(connection.get(), F_GETFL);
  check(flags);
  check(::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK));
  set_io_timeouts(connection.get());

  // The manifest is only ever written to a peer whose trimmed first line equals the token exactly.
  if (trim_line(read_line(connection.get())) != token) {
    fail(util::IoErrorKind::PermissionDenied, "replacement daemon token mismatch");
  }
  write_line(connection.get(), json::to_compact(manifest));
  expect_line(connection.get(), "validated", "replacement daemon rejected the handoff manifest");
  std::error_code ignored;
  // The private socket file is removed only after validation, so no second peer can reach it by
  // path; the listener descriptor stays open.
  std::filesystem::remove(socket_path, ignored);
  return connection;
}

void send_fds(int connection, std::span<const int> fds) {
  // Checked before send_descriptors, so nothing reaches the peer when the count exceeds what
  // validate_manifest lets the replacement accept.
  if (fds.size() > kMaxHandoffTerminals) {
    fail(util::IoErrorKind::InvalidInput,
         "at most " + std::to_string(kMaxHandoffTerminals) + " terminals can be replaced at once");
  }
  send_descriptors(connection, fds);
  // The replacement writes "restored" through report_restored once it holds the descriptors.
  expect_line(connection, "restored", "replacement daemon did not restore terminal descriptors");
}

void report_socket_released(int connection) { write_line(connection, "socket_released"); }

ReadyReport wait_ready(int connection) {
  const std::string line = read_line(connection);
  nlohmann::json ready;
  try {
    // Parse errors become IoError of kind Other carrying the library's message.
    ready = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    fail(util::IoErrorKind::Other, error.what());
  }
  // Returns null both for a missing key and for a document that is not an object, so each check
  // below handles the two cases alike.
  const auto field = [&](const char* name) -> const nlohmann::json* {
    if (!ready.is_object()) return nullptr;
    const auto it = ready.find(name);
    return it == ready.end() ? nullptr : &*it;
  };
  const nlohmann::json* state = field("state");
  if (state == nullptr || !state->is_string() || state->get_ref<const std::string&>() != "ready") {
    fail(util::IoErrorKind::Other, "replacement daemon did not become ready");
  }
  const nlohmann::json* pid = field("pid");
  // is_number_unsigned rejects negatives and fractions; values above 32 bits are also refused,
  // e.g. 4294967296.
  if (pid == nullptr || !pid->is_number_unsigned() ||
      pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    fail(util::IoErrorKind::Other, "replacement daemon omitted its PID");
  }
  const nlohmann::json* daemon_id = field("daemon_id");
  if (daemon_id == nullptr || !daemon_id->is_string()) {
    fail(util::IoErrorKind::Other, "replacement daemon omitted its identity");
  }
  // The range check above guarantees the value fits in std::uint32_t.
  return ReadyReport{static_cast<std::uint32_t>(pid->get<std::uint64_t>()), daemon_id->get<std::string>()};
}

void commit(int connection) {
  // The replacement's wait_commit waits for this line and answers "owned" through report_owned.
  write_line(connection, "committed");
  expect_line(connection, "owned", "replacement daemon did not acknowledge ownership");
}

void terminate_child(util::Child& child) {
  try {
    // Every step swallows util::IoError, so cleanup always goes on to the SIGKILL and the final
    // wait.
    child.kill_group(SIGTERM);
  } catch (const util::IoError&) {
    // Already gone, or never started its group: the checks below settle it.
  }
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  for (;;) {
    try {
      // A reported exit ends the function without SIGKILL; an error from try_wait skips straight
      // to SIGKILL.
      if (child.try_wait()) return;
    } catch (const util::IoError&) {
      break;
    }
    // With a 500 ms grace and 20 ms pauses, about 25 checks run before the group is killed.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTerminatePoll);
  }
  try {
    child.kill_group(SIGKILL);
  } catch (const util::IoError&) {
  }
  try {
    // Reaps the child after SIGKILL, so no zombie is left behind.
    child.wait();
  } catch (const util::IoError&) {
  }
}

}  // namespace zorvane::daemon::handoff
