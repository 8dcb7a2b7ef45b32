#include "daemon/handoff/imported_terminal.hpp"

#include "daemon/terminal/host_terminal_callbacks.hpp"
#include "daemon/terminal/pty.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"
#include "util/thread.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zorvane::daemon::handoff {

namespace {

constexpr std::chrono::milliseconds kMonitorInterval{100};

// The emulator's queued replies answer queries that the programs asked of the old daemon, which
// already answered them; they must not reach the programs a second time.
void replay(vt::Terminal& emulator, const TerminalHandoffState& state) {
  for (const ByteString& piece : state.history) emulator.feed(piece.bytes);
  emulator.feed(from_record(state.screen).formatted());
  if (auto* callbacks = dynamic_cast<terminal::HostTerminalCallbacks*>(emulator.callbacks().get())) {
    callbacks->take_replies();
  }
}

// Reports the end of a terminal's process group on a thread of its own, since a report waits up
// to 1 s for the terminal's reader; in place when no thread can start.
void report_exit(terminal::ExitReporter report) {
  auto shared = std::make_shared<terminal::ExitReporter>(std::move(report));
  try {
    std::thread([shared] {
      util::name_this_thread("terminal-monitor-" + shared->id);
      (*shared)(true);
    }).detach();
  } catch (const std::system_error&) {
    (*shared)(true);
  }
}

// One thread ("group-monitor") watches the process groups of every imported terminal: a
// replacement takes over dozens at once, and a thread each would cost as many thread starts.
// It runs while there is a group to watch.
class GroupMonitor {
 public:
  static GroupMonitor& instance() {
    // Never destroyed: the thread may outlive the end of main.
    static GroupMonitor* monitor = new GroupMonitor;
    return *monitor;
  }

  void watch(pid_t process_group, terminal::ExitReporter report) {
    std::lock_guard lock(mutex_);
    watched_.push_back(Watched{process_group, std::move(report)});
    if (running_) return;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      watched_.pop_back();
      throw;
    }
    running_ = true;
  }

 private:
  struct Watched {
    pid_t process_group;
    terminal::ExitReporter report;
  };

  void run() {
    util::name_this_thread("group-monitor");
    for (;;) {
      std::vector<Watched> ended;
      {
        std::lock_guard lock(mutex_);
        auto gone = std::stable_partition(watched_.begin(), watched_.end(), [](const Watched& watched) {
          return util::process_running(watched.process_group);
        });
        std::move(gone, watched_.end(), std::back_inserter(ended));
        watched_.erase(gone, watched_.end());
      }
      for (Watched& watched : ended) report_exit(std::move(watched.report));
      {
        // Decided under the lock that watch() takes, so that a group added now is never left
        // without a thread.
        std::lock_guard lock(mutex_);
        if (watched_.empty()) {
          running_ = false;
          return;
        }
      }
      std::this_thread::sleep_for(kMonitorInterval);
    }
  }

  std::mutex mutex_;
  std::vector<Watched> watched_;
  bool running_ = false;
};

}  // namespace

void start_group_monitor(pid_t process_group, terminal::ExitReporter report) {
  GroupMonitor::instance().watch(process_group, std::move(report));
}

std::shared_ptr<terminal::TerminalRuntime> from_handoff(TerminalHandoffState state, util::UniqueFd fd,
                                                        terminal::TerminalEventSender events,
                                                        const async::asio::any_io_executor& loop) {
  util::UniqueFd reader_fd = terminal::duplicate_file(fd.get());
  util::UniqueFd writer_fd;
  try {
    writer_fd = terminal::duplicate_file(fd.get());
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to open imported terminal input: ") + error.what());
  }

  // Only a real process group may be signalled: 0 and negative ids would reach this daemon's
  // own group or every process of the user.
  if (state.process_group && *state.process_group <= 0) state.process_group.reset();

  terminal::TerminalRuntime::Parts parts;
  parts.id = state.runtime_id;
  if (state.process_group) parts.child_pid = static_cast<pid_t>(*state.process_group);
  parts.master = std::move(fd);
  parts.writer = std::move(writer_fd);
  parts.size = terminal::pty_size(state.rows, state.cols);
  parts.history = restored_history(state);
  parts.reader_paused = true;
  auto runtime = std::make_shared<terminal::TerminalRuntime>(std::move(parts));
  runtime->with_emulator([&](vt::Terminal& emulator) { replay(emulator, state); });

  runtime->start_reader(std::move(reader_fd), events, loop);
  if (state.process_group) {
    try {
      start_group_monitor(static_cast<pid_t>(*state.process_group), runtime->exit_reporter(std::move(events)));
    } catch (const std::system_error& error) {
      throw util::Error(std::string("failed to monitor imported terminal: ") + error.what());
    }
  }
  return runtime;
}

}  // namespace zorvane::daemon::handoff
