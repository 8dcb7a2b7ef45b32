/*
 * Hands this daemon's catalogue and live terminals to a newly started process and steps aside.
 * replace_daemon parks every terminal reader, captures the manifest and duplicates the terminals'
 * descriptors. On the blocking pool it binds a private socket, spawns the importer and sends it
 * the manifest and descriptors, then releases the public socket under a replacement marker and
 * exchanges the commit. Every failure after parking resumes the terminals; a failed commit also
 * terminates the child and rebinds the public socket. On success handed_off is set, the child is
 * detached and the readers stay parked.
 */
#include "daemon/server/replace_daemon.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon/handoff/source.hpp"
#include "daemon/server/public_socket.hpp"
#include "daemon_api/client/replacement_marker.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>

#include <optional>

namespace zorvane::daemon::server {

namespace {

using TerminalList = std::vector<std::shared_ptr<terminal::TerminalRuntime>>;
using async::run_blocking;

// Called on each failure path once the readers have been asked to park.
void resume_all(const TerminalList& terminals) {
  for (const auto& terminal : terminals) terminal->resume_after_handoff();
}

// The replacement as started and handed everything, not yet committed.
struct Prepared {
  // Optional only because the blocking pool needs a default-constructible result.
  std::optional<util::Child> child;
  handoff::Connection connection;
};

// Carries everything by value because it runs on a blocking-pool thread, away from the caller's
// frame.
struct PrepareJob {
  std::filesystem::path executable;
  std::filesystem::path socket_path;
  std::string token;
  std::filesystem::path runtime_root;
  std::filesystem::path state_root;
  handoff::HandoffManifest manifest;
  std::vector<util::UniqueFd> fds;

  Prepared operator()() {
    // Closed however this ends: the replacement has its own copies once "restored" came back.
    std::vector<util::UniqueFd> descriptors = std::move(fds);
    // The private listener exists before the child is spawned, so the child has something to
    // connect to.
    const util::UniqueFd listener = handoff::bind_private(socket_path);
    util::Child child = handoff::spawn_import(executable, socket_path, token, runtime_root, state_root);
    try {
      handoff::Connection connection = handoff::accept_and_send_manifest(listener.get(), socket_path, token, manifest);
      std::vector<int> raw;
      raw.reserve(descriptors.size());
      // The raw numbers only borrow the descriptors, which stay owned by `descriptors` and are
      // closed when it goes out of scope.
      for (const util::UniqueFd& fd : descriptors) raw.push_back(fd.get());
      handoff::send_fds(connection.get(), raw);
      return Prepared{std::move(child), std::move(connection)};
    } catch (const util::Error&) {
      handoff::terminate_child(child);
      throw;
    }
  }
};

// The order matters: the replacement binds the public socket only after "released", reports ready,
// and becomes owner only after commit.
handoff::ReadyReport commit_replacement(handoff::Connection connection) {
  handoff::report_socket_released(connection.get());
  handoff::ReadyReport ready = handoff::wait_ready(connection.get());
  handoff::commit(connection.get());
  return ready;
}

// Runs f on the blocking pool. A util::Error becomes `prefix` and its text; anything else that
// escapes the task becomes `join_prefix` and its text.
template <class F>
async::Task<std::invoke_result_t<F&>> blocking_step(const SharedState& state, F f, const char* prefix,
                                                    const char* join_prefix) {
  try {
    co_return co_await run_blocking(state->blocking, std::move(f));
  } catch (const util::Error& error) {
    throw util::Error(std::string(prefix) + error.what());
  } catch (const std::exception& error) {
    // The standard library's own errors escape the task too; they end the step as well.
    throw util::Error(std::string(join_prefix) + error.what());
  }
}

// The child is held by reference; the caller's frame keeps it alive because it awaits the task to
// the end.
async::Task<void> terminate_on_pool(const SharedState& state, util::Child& child) {
  auto terminate = [&child] { handoff::terminate_child(child); };
  co_await run_blocking(state->blocking, std::move(terminate));
}

// Copies the shared pointers, so the terminals stay alive for the whole handoff even if the table
// changes.
async::Task<TerminalList> live_terminals(const SharedState& state) {
  const TerminalMap live = co_await state->runtimes.terminals();
  TerminalList terminals;
  for (const auto& [id, terminal] : live) terminals.push_back(terminal);
  co_return terminals;
}

// Parks every reader: all are asked at once and park together, each within the time limit of
// the request. On a failure resumes every terminal and throws.
async::Task<void> pause_all(const SharedState& state, const TerminalList& terminals) {
  // Every pause is requested before any wait, and all waits share one deadline, so N terminals
  // take at most one timeout in all, not N.
  for (const auto& terminal : terminals) terminal->request_handoff_pause();
  auto wait_all = [terminals, deadline = std::chrono::steady_clock::now() + kTerminalPauseTimeout] {
    for (const auto& terminal : terminals) terminal->wait_handoff_paused(deadline, kTerminalPauseTimeout);
  };
  try {
    co_await blocking_step(state, std::move(wait_all), "", "failed to join terminal pause: ");
  } catch (const util::Error&) {
    resume_all(terminals);
    throw;
  }
}

// Records are pushed in the same order as duplicate_all's descriptors; the importer pairs the i-th
// record with the i-th descriptor.
async::Task<handoff::HandoffManifest> build_manifest(const SharedState& state, const TerminalList& terminals,
                                                     const daemon_api::protocol::ReplaceDaemonRequest& request) {
  handoff::HandoffManifest manifest;
  manifest.version = handoff::kManifestVersion;
  manifest.source_version = std::string(handoff::kOwnVersion);
  manifest.source_protocol = handoff::kOwnProtocol;
  manifest.expected_version = request.expected_version;
  manifest.expected_protocol = request.expected_protocol;
  manifest.catalog = co_await state->runtimes.catalog();
  for (const auto& terminal : terminals) manifest.terminals.push_back(handoff::capture_handoff_state(*terminal));
  co_return manifest;
}

// On a failure the descriptors already duplicated are closed before rethrowing.
std::vector<util::UniqueFd> duplicate_all(const TerminalList& terminals) {
  std::vector<util::UniqueFd> fds;
  try {
    for (const auto& terminal : terminals) fds.push_back(terminal->duplicate_handoff_fd());
  } catch (const util::Error&) {
    close_fds(fds);
    throw;
  }
  return fds;
}

}  // namespace

// The path must be absolute; canonical resolves links, and any one execute bit is enough. For
// example, "bin/zorvane" is refused as relative before the filesystem is touched.
std::filesystem::path validate_replacement_executable(std::string_view text) {
  const std::filesystem::path path(text);
  if (!path.is_absolute()) throw util::Error("replacement executable path must be absolute");
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) throw util::Error("replacement executable is unavailable: " + util::os_error_text(error.value()));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) {
    throw util::Error("failed to inspect replacement executable: " + util::os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    throw util::Error("replacement executable is not an executable file: " + canonical.string());
  }
  return canonical;
}

// Clearing destroys each UniqueFd, which closes its descriptor.
void close_fds(std::vector<util::UniqueFd>& fds) { fds.clear(); }

// Retries a bind that meets SocketInUse every kSocketRestoreRetry until kSocketRestoreWindow has
// passed, and fails at once on any other error. The deadline is checked only after a failed
// attempt, so at least one bind is always tried.
async::Task<void> restore_public_socket(SharedState state) {
  const auto executor = co_await async::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kSocketRestoreWindow;
  for (;;) {
    std::shared_ptr<daemon_api::socket::OwnedSocket> bound;
    try {
      bound = bind_public_socket(executor, state->paths);
    } catch (const SocketInUse& error) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw util::Error(std::string("failed to restore daemon socket: ") + error.what());
      }
    } catch (const util::Error& error) {
      throw util::Error(std::string("failed to restore daemon socket: ") + error.what());
    }
    // `bound` is null only when SocketInUse arrived before the deadline.
    if (bound) {
      {
        auto guard = co_await state->public_socket.write();
        *guard = std::move(bound);
      }
      // The generation changes after the new listener is stored, so accept_connections re-reads
      // the slot and finds the new one.
      state->socket_generation.modify([](std::uint64_t& generation) { ++generation; });
      co_return;
    }
    async::asio::steady_timer pause(executor, kSocketRestoreRetry);
    co_await pause.async_wait(async::asio::use_awaitable);
  }
}

async::Task<daemon_api::protocol::ReplaceDaemonResponse> replace_daemon(
    SharedState state, daemon_api::protocol::ReplaceDaemonRequest request) {
  // A second request must not queue behind the first: once that one succeeds this daemon exits
  // and the waiter would only see its connection close.
  const async::Semaphore::Permit permit = state->replacement.try_acquire();
  // try_acquire does not wait, so a concurrent request fails at once; handed_off refuses any
  // request that arrives after a completed handoff.
  if (!permit || state->handed_off.load()) throw util::Error(std::string(kReplacementInProgress));
  const std::filesystem::path executable = validate_replacement_executable(request.import_executable.string());

  const TerminalList terminals = co_await live_terminals(state);
  if (terminals.size() > kMaxReplacedTerminals) {
    throw util::Error("daemon replacement supports at most " + std::to_string(kMaxReplacedTerminals) +
                      " running terminals");
  }
  // The readers are parked before the state is captured and the descriptors are duplicated.
  co_await pause_all(state, terminals);

  PrepareJob job;
  try {
    job.manifest = co_await build_manifest(state, terminals, request);
    job.fds = duplicate_all(terminals);
  } catch (const util::Error&) {
    resume_all(terminals);
    throw;
  }
  job.executable = executable;
  job.socket_path = handoff::private_socket_path(state->paths.runtime_dir());
  job.token = util::new_uuid();
  job.runtime_root = state->paths.runtime_root();
  job.state_root = state->paths.state_root();
  // Kept because `job` is moved into the blocking step; the private socket file is removed through
  // it on failure.
  const std::filesystem::path socket_path = job.socket_path;

  std::optional<Prepared> prepared;
  try {
    prepared.emplace(co_await blocking_step(
        state, std::move(job), "failed to prepare replacement daemon: ", "failed to join daemon replacement: "));
  } catch (const util::Error&) {
    resume_all(terminals);
    std::error_code ignored;
    // Removal errors are ignored so the original preparation error is the one thrown.
    std::filesystem::remove(socket_path, ignored);
    throw;
  }
  util::Child child = std::move(*prepared->child);
  handoff::Connection connection = std::move(prepared->connection);
  prepared.reset();

  // From here until the socket is owned again, launchers wait instead of starting a daemon that
  // would take the socket while the terminals are parked.
  std::optional<daemon_api::client::ReplacementMarker> marker;
  // The marker is placed before the listener is cleaned up, so launchers find it before the socket
  // disappears.
  auto release = [&]() -> async::Task<void> {
    marker.emplace(state->paths);
    std::shared_ptr<daemon_api::socket::OwnedSocket> current;
    {
      auto guard = co_await state->public_socket.read();
      current = *guard;
    }
    current->cleanup();
  };
  const async::Attempt<void> released = co_await async::attempt<util::Error>(std::move(release));
  if (!released) {
    co_await terminate_on_pool(state, child);
    resume_all(terminals);
    throw util::Error("failed to release daemon socket: " + released.failure());
  }

  auto commit = [connection = std::move(connection)]() mutable { return commit_replacement(std::move(connection)); };
  auto committing = blocking_step(state, std::move(commit),
                                  "replacement daemon did not commit: ", "failed to join daemon replacement commit: ");
  async::Attempt<handoff::ReadyReport> ready = co_await async::attempt<util::Error>(std::move(committing));
  // The marker is dropped only after the restore attempt, so launchers keep waiting until the
  // socket is back. The thrown text is the commit failure when the restore succeeded, else the
  // restore failure.
  if (!ready) {
    co_await terminate_on_pool(state, child);
    auto restoring = restore_public_socket(state);
    const async::Attempt<void> restored = co_await async::attempt<util::Error>(std::move(restoring));
    marker.reset();
    resume_all(terminals);
    throw util::Error(restored ? ready.failure() : restored.failure());
  }

  // The replacement owns the socket and the terminals; their readers stay parked here.
  state->handed_off.store(true);
  // Detached rather than terminated: the child is now the daemon.
  child.detach();
  marker.reset();
  co_return daemon_api::protocol::ReplaceDaemonResponse{ready->pid, ready->daemon_id};
}

}  // namespace zorvane::daemon::server
