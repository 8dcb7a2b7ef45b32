/*
 * Runs one interactive attachment to a daemon terminal. It checks the local terminal, puts it
 * under a mode guard and opens the keyboard, then attaches with a full-snapshot request and hands
 * the connection to run_attached. When that run reports the connection lost, it reconnects within
 * the session's window and attaches again. It ends when the user detaches, the terminal ends or
 * the daemon no longer lists it. attach_blocking drives the whole coroutine on a one-thread
 * io_context owned by the calling thread.
 */
#include "daemon_api/client/daemon_client.hpp"
#include "terminal_cli/attach.hpp"
#include "terminal_cli/attachment.hpp"
#include "util/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <algorithm>
#include <optional>

namespace zorvane::terminal_cli {

namespace asio = boost::asio;
namespace protocol = daemon_api::protocol;
using daemon_api::client::DaemonClient;
using daemon_api::client::TerminalConnection;
using Clock = std::chrono::steady_clock;

namespace {

// Clears the screen, homes and hides the cursor, then shows the notice while reconnection is
// tried.
constexpr std::string_view kReconnecting = "\x1b[2J\x1b[H\x1b[?25l[zorvane] reconnecting...";
// Every exchange of a reconnection try gets at least this long, so that a daemon that accepts
// but never answers cannot hold the session past its reconnection window for good.
constexpr std::chrono::seconds kReconnectAnswerTime{2};

const TerminalIo kProcessTerminal{};

// Opens the keyboard device non-blocking so the stream descriptor can wait on it. O_NOCTTY keeps
// the open from making it the controlling terminal. A failed assign leaves the fd unowned, so it
// is closed here.
Descriptor open_terminal_input(const TerminalIo& io, const asio::any_io_executor& executor) {
  const int fd = ::open(io.keyboard.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw util::Error("failed to open local terminal input: " + util::os_error_text(errno));
  Descriptor keyboard(executor);
  boost::system::error_code error;
  keyboard.assign(fd, error);
  if (error) {
    ::close(fd);
    throw util::Error("failed to watch terminal input: " + util::os_error_text(error.value()));
  }
  return keyboard;
}

void write_reconnecting(int fd) { write_output(fd, kReconnecting); }

// A new attached connection, or nothing when the daemon no longer has the terminal.
async::Task<std::optional<TerminalConnection>> reconnect_terminal(SessionContext& session,
                                                                  const protocol::AttachTerminalRequest& request) {
  write_reconnecting(session.io.output_fd);
  // The deadline is fixed once, so every try shares one window.
  const Clock::time_point deadline = Clock::now() + session.timing.reconnect_window;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    try {
      DaemonClient client =
          DaemonClient::connect(session.paths, std::max(deadline, Clock::now() + kReconnectAnswerTime));
      const std::vector<protocol::RuntimeDescriptor> runtimes =
          client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
      // A terminal missing from the list ended while disconnected, which ends the session instead
      // of retrying.
      if (std::none_of(runtimes.begin(), runtimes.end(),
                       [&](const auto& runtime) { return runtime.runtime_id == request.runtime_id; })) {
        co_return std::nullopt;
      }
      co_return std::move(client).attach_terminal(request);
    } catch (const util::Error& error) {
      // Failures before the deadline are retried after reconnect_interval. The first failure past
      // it is rethrown with its cause.
      if (Clock::now() >= deadline) {
        throw util::Error(std::string("lost the terminal connection and could not reconnect within 10 seconds: ") +
                          error.what());
      }
    }
    pause.expires_after(session.timing.reconnect_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

async::Task<AttachExit> run_session(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only,
                                    const TerminalIo& io, SessionTiming timing) {
  require_interactive(io);
  require_not_nested();
  // Released in reverse: the keyboard is closed before the terminal mode is restored.
  TerminalModeGuard guard = TerminalModeGuard::enter(io);
  Descriptor keyboard = open_terminal_input(io, co_await asio::this_coro::executor);
  SessionContext session{paths, io, timing, read_only, keyboard};
  bool reconnecting = false;
  for (;;) {
    // The size is read again for each attachment, so a resize during an outage reaches the daemon.
    const TerminalSize size = terminal_pty_size(io);
    // Every attachment takes the daemon's full snapshot; no replay from a sequence number.
    const protocol::AttachTerminalRequest request{runtime_id, read_only, protocol::TerminalPresentation::Screen,
                                                  size.rows,  size.cols, std::nullopt};
    std::optional<TerminalConnection> connection;
    if (reconnecting) {
      connection = co_await reconnect_terminal(session, request);
      if (!connection) co_return AttachExit::Ended;
    } else {
      // The first attachment is not retried: a failure here is thrown to the caller.
      connection = DaemonClient::connect(paths).attach_terminal(request);
    }
    // Later reconnections ask for the id the daemon reported for this attachment.
    runtime_id = connection->runtime.runtime_id;
    switch (co_await run_attached(session, std::move(*connection).into_inner())) {
      case RunOutcome::Detached:
        co_return AttachExit::Detached;
      case RunOutcome::Ended:
        co_return AttachExit::Ended;
      case RunOutcome::Lost:
        reconnecting = true;
        break;
    }
  }
}

}  // namespace

async::Task<AttachExit> attach(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only) {
  return attach(paths, std::move(runtime_id), read_only, kProcessTerminal);
}

async::Task<AttachExit> attach(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only,
                               const TerminalIo& io, SessionTiming timing) {
  co_return co_await run_session(paths, std::move(runtime_id), read_only, io, timing);
}

// use_future hands back the coroutine's result, or its exception, through result.get() once run()
// returns.
AttachExit attach_blocking(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only) {
  // Run by this thread alone.
  asio::io_context context(1);
  std::future<AttachExit> result =
      asio::co_spawn(context, attach(paths, std::move(runtime_id), read_only), asio::use_future);
  context.run();
  return result.get();
}

}  // namespace zorvane::terminal_cli
