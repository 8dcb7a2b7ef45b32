#include "terminal_cli/attachment.hpp"

#include "async/loop_notify.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/frame_batch.hpp"
#include "daemon_api/protocol/frame_decoder.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "json/codec.hpp"
#include "terminal_cli/prefix_filter.hpp"
#include "terminal_cli/signal_listeners.hpp"
#include "terminal_cli/terminal_view.hpp"
#include "util/error.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace zorvane::terminal_cli {

namespace asio = boost::asio;
namespace protocol = daemon_api::protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kInputBufferSize = 16384;

// Whether the stream and the keyboard may have bytes to read. A flag goes down when a read finds
// nothing or less than it had room for (the source had no more then); a wait for readiness then
// runs in the background and raises it again. Shared with those waits, which may complete after
// the attachment is gone.
struct Readiness {
  bool stream = true;
  bool keyboard = true;
  bool stream_watched = false;
  bool keyboard_watched = false;
};

TerminalView view_for(const TerminalIo& io) {
  const TerminalSize size = local_terminal_size(io);
  return TerminalView(size.rows, size.cols);
}

// A write to the daemon failed: the connection is gone, which calls for a reconnection like a
// failed read, not for the end of the session.
struct ConnectionLost {};

// The sources the event loop waits for.
enum Source : std::size_t { kStream, kKeyboard, kProbe, kSignal, kSourceCount };

class Attachment {
 public:
  Attachment(SessionContext& session, Stream stream)
      : session_(session),
        stream_(std::move(stream)),
        view_(view_for(session.io)),
        input_(kInputBufferSize),
        readiness_(std::make_shared<Readiness>()),
        wake_(std::make_shared<async::LoopNotify>()),
        probe_timer_(stream_.get_executor()),
        random_(std::random_device{}()),
        signals_(stream_.get_executor(), wake_) {}

  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  // The keyboard outlives the attachment: its readiness wait must not.
  ~Attachment() {
    boost::system::error_code ignored;
    session_.keyboard.cancel(ignored);
  }

  async::Task<RunOutcome> run() {
    try {
      if (!session_.read_only) co_await send_resize();
      view_.render(session_.io.output_fd, true);
      std::optional<RunOutcome> outcome;
      while (!outcome) outcome = co_await step();
      // The last output before an end is shown too.
      if (unrendered_) render_frames();
      co_return *outcome;
    } catch (const ConnectionLost&) {
      co_return RunOutcome::Lost;
    }
  }

 private:
  bool detaching() const { return pending_detach_.has_value(); }

  async::Task<protocol::RequestId> control(protocol::RequestBody body) {
    try {
      co_return co_await send_control(stream_, std::move(body));
    } catch (const util::Error&) {
      throw ConnectionLost{};
    }
  }

  async::Task<std::optional<RunOutcome>> step() {
    // Frames already read came before anything still to be waited for.
    std::optional<protocol::Frame> frame;
    try {
      frame = decoder_.next();
    } catch (const protocol::ProtocolError&) {
      co_return RunOutcome::Lost;
    }
    if (frame) co_return handle_frame(*frame);
    // Every frame read so far is in the model: one redraw shows them all.
    if (unrendered_) render_frames();

    const std::array<bool, kSourceCount> ready = ready_sources();
    // No source has priority: the search starts at a random one.
    const std::size_t start = random_() % kSourceCount;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      const std::size_t source = (start + i) % kSourceCount;
      if (!ready[source]) continue;
      switch (source) {
        case kStream:
          co_return read_stream();
        case kKeyboard:
          co_await read_keyboard();
          co_return std::nullopt;
        case kProbe:
          stop_probe();
          co_await forward(prefix_.flush_paste_probe());
          co_return std::nullopt;
        default:
          co_return co_await handle_signals();
      }
    }
    co_await wait_for_any();
    co_return std::nullopt;
  }

  std::array<bool, kSourceCount> ready_sources() {
    SignalListeners::State& signals = signals_.state();
    if (detaching()) signals.resized = false;
    std::array<bool, kSourceCount> ready{};
    ready[kStream] = readiness_->stream;
    ready[kKeyboard] = !detaching() && readiness_->keyboard;
    ready[kProbe] = !detaching() && probe_deadline_ && Clock::now() >= *probe_deadline_;
    ready[kSignal] = signals.stop || signals.resized;
    return ready;
  }

  // One wait for whatever comes first: the readiness waits, the signal listeners and the paste
  // probe's timer notify it. A keystroke's round trip wakes this loop twice (the key, its echo),
  // each time for one read, one write and the wait's re-arming.
  async::Task<void> wait_for_any() {
    if (!readiness_->stream) watch_stream();
    if (!detaching() && !readiness_->keyboard) watch_keyboard();
    co_await wake_->notified();
  }

  void watch_stream() {
    if (readiness_->stream_watched) return;
    readiness_->stream_watched = true;
    stream_.async_wait(Stream::wait_read,
                       [readiness = readiness_, wake = wake_](const boost::system::error_code& error) {
                         readiness->stream_watched = false;
                         if (error == asio::error::operation_aborted) return;
                         readiness->stream = true;
                         wake->notify();
                       });
  }

  void watch_keyboard() {
    if (readiness_->keyboard_watched) return;
    readiness_->keyboard_watched = true;
    session_.keyboard.async_wait(Descriptor::wait_read,
                                 [readiness = readiness_, wake = wake_](const boost::system::error_code& error) {
                                   readiness->keyboard_watched = false;
                                   if (error == asio::error::operation_aborted) return;
                                   readiness->keyboard = true;
                                   wake->notify();
                                 });
  }

  std::optional<RunOutcome> read_stream() {
    boost::system::error_code error;
    const std::span<char> space = decoder_.space();
    const std::size_t count = stream_.read_some(asio::buffer(space.data(), space.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      readiness_->stream = false;
      return std::nullopt;
    }
    if (error == asio::error::interrupted) return std::nullopt;
    if (error == asio::error::eof) {
      // Closed between frames: the answer to a detach; anything else is a lost connection.
      return decoder_.between_frames() && detaching() ? RunOutcome::Detached : RunOutcome::Lost;
    }
    if (error) return RunOutcome::Lost;
    decoder_.commit(count);
    // A stream socket fills the read while it has bytes: a short read found it empty.
    if (count < space.size()) readiness_->stream = false;
    return std::nullopt;
  }

  void render_frames() {
    unrendered_ = false;
    view_.render(session_.io.output_fd, false);
  }

  std::optional<RunOutcome> handle_frame(const protocol::Frame& frame) {
    switch (frame.kind) {
      case protocol::FrameKind::Json:
        return handle_message(frame.payload);
      case protocol::FrameKind::TerminalBytes:
      case protocol::FrameKind::TerminalScreen:
        view_.process(frame.payload);
        unrendered_ = true;
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<RunOutcome> handle_message(const std::string& payload) {
    protocol::Response response;
    try {
      response = json::decode<protocol::Response>(payload);
    } catch (const json::DecodeError& error) {
      throw util::Error(std::string("invalid terminal control response: ") + error.what());
    }
    if (const auto* failure = std::get_if<protocol::ErrorResponse>(&response.body)) {
      if (failure->code == protocol::error_code::kTerminalEnded) return RunOutcome::Ended;
      throw util::Error(failure->message);
    }
    if (std::holds_alternative<protocol::answer::DetachTerminal>(response.body) && detaching() &&
        response.request_id == *pending_detach_) {
      return RunOutcome::Detached;
    }
    // Readiness, output and size notices and other answers need nothing here.
    return std::nullopt;
  }

  async::Task<void> read_keyboard() {
    const ssize_t count = ::read(session_.keyboard.native_handle(), input_.data(), input_.size());
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) readiness_->keyboard = false;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) co_return;
      throw util::Error("failed to read terminal input: " + util::os_error_text(errno));
    }
    if (count == 0) {
      pending_detach_ = co_await control(protocol::method::DetachTerminal{});
      co_return;
    }
    // A terminal hands over all the input it has: a short read found it empty.
    if (static_cast<std::size_t>(count) < input_.size()) readiness_->keyboard = false;
    co_await handle_input(std::string_view(input_.data(), static_cast<std::size_t>(count)));
  }

  async::Task<void> handle_input(std::string_view input) {
    std::string rest;
    if (view_.scroll_mode()) {
      rest = view_.handle_scroll_input(input);
      view_.render(session_.io.output_fd, false);
      if (rest.empty()) co_return;
      input = rest;
    }
    PrefixState::Filtered filtered = prefix_.filter(input);
    if (prefix_.probe_pending()) {
      start_probe();
    } else {
      stop_probe();
    }
    co_await forward(std::move(filtered.forward));
    switch (filtered.action) {
      case PrefixAction::Detach:
        pending_detach_ = co_await control(protocol::method::DetachTerminal{});
        break;
      case PrefixAction::Scroll:
        view_.enter_scroll_mode();
        view_.render(session_.io.output_fd, false);
        break;
      case PrefixAction::Forward:
        break;
    }
  }

  // A lone ESC is held back until the deadline, whose timer wakes the loop (a timer only then:
  // arming one costs a system call).
  void start_probe() {
    probe_deadline_ = Clock::now() + session_.timing.paste_probe;
    probe_timer_.expires_at(*probe_deadline_);
    probe_timer_.async_wait([wake = wake_](const boost::system::error_code& error) {
      if (error != asio::error::operation_aborted) wake->notify();
    });
  }

  void stop_probe() {
    if (!probe_deadline_) return;
    probe_deadline_.reset();
    probe_timer_.cancel();
  }

  // Keyboard bytes for the terminal; a read-only attachment sends none. Written at once while the
  // socket takes them.
  async::Task<void> forward(std::string bytes) {
    if (session_.read_only || bytes.empty()) co_return;
    protocol::FrameBatch frames;
    frames.add_borrowed(protocol::FrameKind::TerminalBytes, bytes);
    try {
      co_await protocol::async_write_frames(stream_, frames);
    } catch (const protocol::ProtocolError&) {
      throw ConnectionLost{};
    }
  }

  async::Task<void> send_resize() {
    const TerminalSize size = terminal_pty_size(session_.io);
    co_await control(protocol::ResizeTerminalRequest{size.rows, size.cols});
  }

  async::Task<std::optional<RunOutcome>> handle_signals() {
    SignalListeners::State& signals = signals_.state();
    if (signals.stop) {
      // Told to stop: detach without waiting for the answer.
      signals.stop = false;
      try {
        co_await control(protocol::method::DetachTerminal{});
      } catch (const ConnectionLost&) {
        // Detached all the same: the connection is gone anyway.
      }
      co_return RunOutcome::Detached;
    }
    signals.resized = false;
    const TerminalSize size = local_terminal_size(session_.io);
    view_.resize(size.rows, size.cols);
    if (!session_.read_only) co_await send_resize();
    view_.render(session_.io.output_fd, true);
    co_return std::nullopt;
  }

  SessionContext& session_;
  Stream stream_;
  TerminalView view_;
  // Output frames are in the view but not yet drawn: drawn once the frames read so far are all in.
  bool unrendered_ = false;
  std::vector<char> input_;
  protocol::FrameDecoder decoder_;
  PrefixState prefix_;
  std::optional<protocol::RequestId> pending_detach_;
  std::optional<Clock::time_point> probe_deadline_;
  std::shared_ptr<Readiness> readiness_;
  // The loop's one wait.
  std::shared_ptr<async::LoopNotify> wake_;
  asio::steady_timer probe_timer_;
  std::minstd_rand random_;
  // Last, so that the listeners go first when the attachment ends.
  SignalListeners signals_;
};

}  // namespace

async::Task<protocol::RequestId> send_control(Stream& stream, protocol::RequestBody body) {
  const protocol::Request request{protocol::new_request_id(), std::move(body)};
  try {
    protocol::FrameBatch frames;
    protocol::add_json(frames, request);
    co_await protocol::async_write_frames(stream, frames);
  } catch (const protocol::ProtocolError& error) {
    throw util::Error(error.what());
  }
  co_return request.request_id;
}

async::Task<RunOutcome> run_attached(SessionContext& session, util::UniqueFd stream) {
  Stream socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.assign(asio::local::stream_protocol(), stream.get(), error);
  if (error) throw util::Error("failed to watch the terminal connection: " + util::os_error_text(error.value()));
  stream.release();
  // Reads are tried whenever the stream may be readable and must never block.
  socket.non_blocking(true, error);
  if (error) throw util::Error("failed to watch the terminal connection: " + util::os_error_text(error.value()));
  Attachment attachment(session, std::move(socket));
  co_return co_await attachment.run();
}

}  // namespace zorvane::terminal_cli
