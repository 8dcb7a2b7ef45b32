// The two threads of a terminal: the output reader and the wait thread.

#include "daemon/terminal/runtime.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace zorvane::daemon::terminal {

namespace {

constexpr std::size_t kReadSize = 16384;
// How long the wait thread gives the reader to record the output a finished child left in
// the PTY. Processes left behind in the group may keep the PTY open longer than that.
constexpr std::chrono::milliseconds kOutputDrainLimit{1000};

// Starts a detached thread; a failure to start becomes `context` and the cause.
template <class F>
void start_detached(const std::string& context, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& error) {
    throw util::Error(context + error.what());
  }
}

}  // namespace

void TerminalRuntime::start_reader(util::UniqueFd fd, TerminalEventSender events) {
  start_detached("failed to start terminal output task: ",
                 [self = shared_from_this(), fd = std::move(fd), events = std::move(events)]() mutable {
                   util::name_this_thread("terminal-output-" + self->id_);
                   self->read_output(fd.get(), events);
                 });
}

void ExitReporter::operator()(bool success) {
  exited->store(true);
  reader->wait_ended(kOutputDrainLimit);
  closed.send(true);
  events.send(TerminalEvent{id, TerminalEvent::Exited{success}});
}

ExitReporter TerminalRuntime::exit_reporter(TerminalEventSender events) const {
  return ExitReporter{id_, exited_, closed_, reader_control_, std::move(events)};
}

void TerminalRuntime::start_wait_thread(util::Child child, TerminalEventSender events) {
  start_detached("failed to start terminal wait task: ",
                 [child = std::move(child), report = exit_reporter(std::move(events))]() mutable {
                   util::name_this_thread("terminal-wait-" + report.id);
                   bool success = false;
                   try {
                     success = child.wait().success();
                   } catch (const util::IoError&) {
                     // A wait that fails counts as a failed exit.
                   }
                   report(success);
                 });
}

void TerminalRuntime::read_output(int fd, TerminalEventSender& events) {
  std::string buffer(kReadSize, '\0');
  std::optional<std::string> last_title;
  for (;;) {
    reader_control_->park_while_requested();
    // No timeout: an idle terminal costs the daemon no wake-ups. A pause request wakes this wait
    // through the control's descriptor, and the end of the terminal's programs through EIO.
    pollfd poll_fds[2] = {{fd, POLLIN, 0}, {reader_control_->wake_fd(), POLLIN, 0}};
    const int ready = ::poll(poll_fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (poll_fds[1].revents != 0) reader_control_->clear_wake();
    if (poll_fds[0].revents == 0 || reader_control_->pause_requested()) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      // EIO: every holder of the slave side is gone.
      if (errno != EIO) {
        events.send(TerminalEvent{id_, TerminalEvent::ReadFailed{}});
      }
      break;
    }
    if (count == 0) {
      break;
    }
    auto [replies, title] = take_output(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    // Reported only when it differs from the last title reported (a cleared one included).
    if (title && *title != last_title) {
      last_title = *title;
      events.send(TerminalEvent{id_, TerminalEvent::TitleChanged{std::move(*title)}});
    }
    if (!replies.empty()) {
      write_replies(replies);
    }
  }
  reader_control_->mark_ended();
  closed_.send(true);
}

std::pair<std::vector<std::string>, HostTerminalCallbacks::TitleChange> TerminalRuntime::take_output(
    std::string_view bytes) {
  std::lock_guard emulator_lock(emulator_mutex_);
  emulator_.feed(bytes);
  {
    std::lock_guard history_lock(history_mutex_);
    output_.send(history_.append(std::string(bytes)));
  }
  return {callbacks_->take_replies(), callbacks_->take_title_change()};
}

void TerminalRuntime::write_replies(const std::vector<std::string>& replies) {
  std::lock_guard lock(writer_mutex_);
  for (const std::string& reply : replies) {
    try {
      util::write_all(writer_.get(), reply);
    } catch (const util::IoError&) {
      // The rest of this batch is dropped; the program may have gone.
      return;
    }
  }
}

}  // namespace zorvane::daemon::terminal
