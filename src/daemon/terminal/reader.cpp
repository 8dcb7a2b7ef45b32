// The output reader on the daemon's event loop, and the wait thread.

#include "async/strand.hpp"
#include "daemon/terminal/runtime.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace zorvane::daemon::terminal {

namespace {

namespace asio = async::asio;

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

// Reads a terminal's output where the daemon's connections are served, so that a chunk goes from
// the PTY to the attached clients' sockets without waking another thread: waits for the master to
// be readable, reads once (the master is non-blocking) and waits again. Everything it does runs
// on its strand.
class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(std::shared_ptr<TerminalRuntime> runtime, util::UniqueFd fd, TerminalEventSender events,
               const asio::any_io_executor& loop)
      : runtime_(std::move(runtime)),
        events_(std::move(events)),
        strand_(async::new_strand(loop)),
        master_(strand_),
        buffer_(kReadSize, '\0') {
    boost::system::error_code error;
    master_.assign(fd.get(), error);
    if (error) throw util::Error("failed to watch terminal output: " + error.message());
    fd.release();
  }

  void start() {
    // A pause asked for or lifted: a waiting reader stops its wait and looks again; a parked one
    // looks again. The waker keeps a parked reader (and its terminal) alive until the output ends.
    runtime_->reader_control_->set_waker(
        [self = shared_from_this()] { asio::post(self->strand_, [self] { self->poke(); }); });
    asio::post(strand_, [self = shared_from_this()] { self->wait(); });
  }

 private:
  void poke() {
    if (ended_) return;
    if (waiting_) {
      boost::system::error_code ignored;
      master_.cancel(ignored);
      return;
    }
    wait();
  }

  void wait() {
    if (ended_ || runtime_->reader_control_->park_if_requested()) return;
    waiting_ = true;
    master_.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error) {
          self->waiting_ = false;
          self->on_readable(error);
        }));
  }

  void on_readable(const boost::system::error_code& error) {
    // Cancelled: the control has news. Otherwise a pause leaves what is there in the PTY.
    if (error == asio::error::operation_aborted || runtime_->reader_control_->pause_requested()) {
      wait();
      return;
    }
    if (error) {
      events_.send(TerminalEvent{runtime_->id_, TerminalEvent::ReadFailed{}});
      end();
      return;
    }
    const ssize_t count = ::read(master_.native_handle(), buffer_.data(), buffer_.size());
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        wait();
        return;
      }
      // EIO: every holder of the slave side is gone.
      if (errno != EIO) events_.send(TerminalEvent{runtime_->id_, TerminalEvent::ReadFailed{}});
      end();
      return;
    }
    if (count == 0) {
      end();
      return;
    }
    runtime_->record_output(std::string_view(buffer_.data(), static_cast<std::size_t>(count)), last_title_, events_);
    wait();
  }

  void end() {
    ended_ = true;
    boost::system::error_code ignored;
    master_.close(ignored);
    runtime_->reader_control_->set_waker({});
    runtime_->reader_control_->mark_ended();
    runtime_->closed_.send(true);
  }

  const std::shared_ptr<TerminalRuntime> runtime_;
  TerminalEventSender events_;
  const asio::any_io_executor strand_;
  asio::posix::stream_descriptor master_;
  std::string buffer_;
  std::optional<std::string> last_title_;
  bool waiting_ = false;
  bool ended_ = false;
};

void TerminalRuntime::start_reader(util::UniqueFd fd, TerminalEventSender events, const asio::any_io_executor& loop) {
  // Shared by every copy of the master: input writes wait for room themselves (write_input), and
  // replies are dropped when the program's input is full rather than block the loop.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw util::Error("failed to start terminal output task: " + util::os_error_text(errno));
  }
  auto reader = std::make_shared<OutputReader>(shared_from_this(), std::move(fd), std::move(events), loop);
  reader->start();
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

void TerminalRuntime::record_output(std::string_view bytes, std::optional<std::string>& last_title,
                                    TerminalEventSender& events) {
  auto [replies, title] = take_output(bytes);
  // Reported only when it differs from the last title reported (a cleared one included).
  if (title && *title != last_title) {
    last_title = *title;
    events.send(TerminalEvent{id_, TerminalEvent::TitleChanged{std::move(*title)}});
  }
  if (!replies.empty()) write_replies(replies);
}

std::pair<std::vector<std::string>, HostTerminalCallbacks::TitleChange> TerminalRuntime::take_output(
    std::string_view bytes) {
  OutputChunk chunk;
  std::pair<std::vector<std::string>, HostTerminalCallbacks::TitleChange> effects;
  {
    std::lock_guard emulator_lock(emulator_mutex_);
    emulator_.feed(bytes);
    {
      std::lock_guard history_lock(history_mutex_);
      chunk = history_.append(std::string(bytes));
    }
    effects = {callbacks_->take_replies(), callbacks_->take_title_change()};
  }
  // Outside the locks: a stream waiting for output may go on at once on this thread, and look at
  // the screen.
  output_.send(std::move(chunk));
  return effects;
}

void TerminalRuntime::write_replies(const std::vector<std::string>& replies) {
  // Never waits on the loop: not for another writer, not for room in the program's input.
  std::unique_lock lock(writer_mutex_, std::try_to_lock);
  if (!lock) return;
  for (const std::string& reply : replies) {
    try {
      std::string_view rest = reply;
      if (!write_available(writer_.get(), rest)) return;
    } catch (const util::IoError&) {
      // The rest of this batch is dropped; the program may have gone.
      return;
    }
  }
}

}  // namespace zorvane::daemon::terminal
