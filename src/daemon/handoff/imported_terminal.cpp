#include "daemon/handoff/imported_terminal.hpp"

#include "daemon/terminal/host_terminal_callbacks.hpp"
#include "daemon/terminal/pty.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"

#include <pthread.h>

#include <chrono>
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

}  // namespace

void start_group_monitor(pid_t process_group, terminal::ExitReporter report) {
  std::thread([process_group, report = std::move(report)]() mutable {
    const std::string name = "terminal-monitor-" + report.id;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    while (util::process_exists(process_group)) {
      std::this_thread::sleep_for(kMonitorInterval);
    }
    report(true);
  }).detach();
}

std::shared_ptr<terminal::TerminalRuntime> from_handoff(TerminalHandoffState state, util::UniqueFd fd,
                                                        terminal::TerminalEventSender events) {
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

  runtime->start_reader(std::move(reader_fd), events);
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
