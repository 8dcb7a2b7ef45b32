#include "daemon/server/handoff_import.hpp"

#include "async/blocking.hpp"
#include "daemon/handoff/imported_terminal.hpp"
#include "util/error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace zorvane::daemon::server {

namespace {

using async::run_blocking;

constexpr std::string_view kFailureVariable = "ZORVANE_TEST_HANDOFF_FAIL";

bool injected_failure_after_restored() {
  const char* value = std::getenv(kFailureVariable.data());
  return value != nullptr && std::string_view(value) == "after_restored";
}

// The source daemon ends this process as soon as it sees the handoff connection close; a failed
// step keeps the connection open here until the process exits, so that the reason for the
// failure is in the daemon log first.
handoff::Connection& kept_until_exit() {
  static handoff::Connection kept;
  return kept;
}

// Runs f on the blocking pool with the handoff connection, which comes back on success and is
// held until exit on a failure. Errors become `prefix` or `join_prefix` and their text.
template <class F>
async::Task<handoff::Connection> with_connection(boost::asio::any_io_executor blocking, handoff::Connection connection,
                                                 F f, const char* prefix, const char* join_prefix) {
  auto step = [connection = std::move(connection), f]() mutable {
    handoff::Connection owned = std::move(connection);
    try {
      f(owned.get());
    } catch (...) {
      kept_until_exit() = std::move(owned);
      throw;
    }
    return owned;
  };
  try {
    co_return co_await run_blocking(blocking, std::move(step));
  } catch (const util::Error& error) {
    throw util::Error(std::string(prefix) + error.what());
  } catch (const std::exception& error) {
    // The standard library's own errors escape the task too; they end the step as well.
    throw util::Error(std::string(join_prefix) + error.what());
  }
}

// One terminal to rebuild from the handoff; its descriptor is closed if it fails.
struct RebuildJob {
  handoff::TerminalHandoffState record;
  util::UniqueFd fd;
  terminal::TerminalEventSender events;
  boost::asio::any_io_executor loop;

  std::shared_ptr<terminal::TerminalRuntime> operator()() {
    return handoff::from_handoff(std::move(record), std::move(fd), std::move(events), loop);
  }
};

class HandoffStartup final : public StartupSource {
 public:
  HandoffStartup(ReceivedHandoff handoff, boost::asio::any_io_executor pool)
      : handoff_(std::move(handoff)), pool_(std::move(pool)) {}

  async::Task<InitialRuntimes> load(const daemon_api::paths::DaemonPaths&,
                                    terminal::TerminalEventSender events) override {
    InitialRuntimes initial;
    initial.catalog = handoff_.manifest.catalog;
    co_await rebuild_terminals(initial.terminals, events);
    auto restored = [](int connection) {
      handoff::report_restored(connection);
      if (injected_failure_after_restored()) {
        throw util::Error("injected replacement failure after descriptor restore");
      }
      handoff::wait_socket_released(connection);
    };
    handoff_.connection =
        co_await with_connection(pool_, std::move(handoff_.connection), std::move(restored),
                                 "failed while restoring daemon handoff: ", "failed to join restored daemon handoff: ");
    co_return initial;
  }

  async::Task<void> activate(SharedState state) override {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // The connection is dropped (closed) at the end of the task in every case.
    auto commit = [pid, daemon_id = state->daemon_id](int connection) {
      handoff::report_ready(connection, pid, daemon_id);
      handoff::wait_commit(connection);
      handoff::report_owned(connection);
    };
    co_await with_connection(state->blocking, std::move(handoff_.connection), std::move(commit),
                             "failed to commit daemon handoff: ", "failed to join daemon handoff commit: ");
    // Owned: from here on this daemon reads the terminals' output.
    const TerminalMap terminals = co_await state->runtimes.terminals();
    for (const auto& [id, terminal] : terminals) terminal->resume_after_handoff();
  }

 private:
  // The terminals are rebuilt side by side on the blocking pool: each replays its own output and
  // starts its threads, which a loaded machine makes slow one by one.
  async::Task<void> rebuild_terminals(TerminalMap& terminals, terminal::TerminalEventSender events) {
    const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
    std::vector<util::UniqueFd> fds = std::move(handoff_.fds);
    const std::size_t pairs = std::min(fds.size(), handoff_.manifest.terminals.size());
    std::vector<RebuildJob> jobs;
    jobs.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
      jobs.push_back(RebuildJob{std::move(handoff_.manifest.terminals[i]), std::move(fds[i]), events, loop});
    }
    handoff_.manifest.terminals.clear();
    // A failure drops `fds`, closing the descriptors not handed to a job, and every terminal
    // rebuilt so far.
    std::vector<std::shared_ptr<terminal::TerminalRuntime>> rebuilt =
        co_await async::run_blocking_all(pool_, std::move(jobs));
    for (std::shared_ptr<terminal::TerminalRuntime>& terminal : rebuilt) {
      const std::string id = terminal->id();
      terminals[id] = std::move(terminal);
    }
  }

  ReceivedHandoff handoff_;
  boost::asio::any_io_executor pool_;
};

}  // namespace

std::unique_ptr<StartupSource> handoff_startup(ReceivedHandoff handoff, boost::asio::any_io_executor blocking) {
  return std::make_unique<HandoffStartup>(std::move(handoff), std::move(blocking));
}

async::Task<void> run_handoff_import(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking,
                                     std::filesystem::path socket_path, std::string token) {
  std::optional<ReceivedHandoff> received;
  try {
    auto receive = [socket_path, token]() -> ReceivedHandoff { return handoff::receive(socket_path, token); };
    received.emplace(co_await run_blocking(blocking, std::move(receive)));
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to receive daemon handoff: ") + error.what());
  } catch (const std::exception& error) {
    // The standard library's own errors escape the task too.
    throw util::Error(std::string("failed to join daemon handoff import: ") + error.what());
  }
  std::unique_ptr<StartupSource> startup = handoff_startup(std::move(*received), blocking);
  co_await run_server(std::move(paths), std::move(blocking), std::move(startup));
}

}  // namespace zorvane::daemon::server
