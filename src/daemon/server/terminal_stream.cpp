#include "daemon/server/terminal_stream.hpp"

#include "async/blocking.hpp"
#include "async/signal_queue.hpp"
#include "daemon/terminal/screen_snapshot.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "error/error.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "vt/terminal.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace zorvane::daemon::server {

static_assert(daemon_api::protocol::kTerminalInputLimit == terminal::kInputMessageLimit,
              "clients split keyboard input by the limit the terminal engine takes");

namespace {

namespace asio = async::asio;
using daemon_api::protocol::FrameKind;
using terminal::OutputChunk;
using terminal::PtySize;
using terminal::TerminalRuntime;

std::uint16_t at_least_one(std::uint16_t value) { return value == 0 ? 1 : value; }

// Callers build the response as a named value first: a temporary with a destructor inside an
// awaiting expression is destroyed twice by g++ 12.
async::Task<void> send(Stream& stream, const daemon_api::protocol::Response& response) {
  co_await daemon_api::protocol::async_write_json(stream, response);
}

// How many bytes of frames the live stream gathers before it writes them without waiting for the
// end of the step (a long replay).
constexpr std::size_t kFlushBytes = 1024 * 1024;

// One thing the live loop reacts to. Each source has at most one event waiting: it produces the
// next only after the loop has dealt with this one, so a slow client makes the output broadcast
// fall behind (and catch up from the history) instead of queueing without bound.
struct LiveEvent {
  enum class Source : std::size_t { Client, Output, Size, Closed };
  Source source;
  // Client: the frame, none at a clean end; or the read's failure.
  std::optional<daemon_api::protocol::Frame> frame;
  std::optional<std::string> read_failure;
  // Output.
  terminal::OutputBroadcast::Received output{};
  // Size.
  PtySize size{};
};

// How the live loop ended: a failure text, or none for a clean end.
struct Ended {
  std::optional<std::string> failure;
};

class LiveStream {
 public:
  LiveStream(SharedState state, Stream& stream, daemon_api::protocol::FrameReader reader,
             std::shared_ptr<TerminalRuntime> terminal, std::string runtime_id, std::string client_id,
             const daemon_api::protocol::AttachTerminalRequest& request)
      : state_(std::move(state)),
        stream_(stream),
        reader_(std::move(reader)),
        terminal_(std::move(terminal)),
        runtime_id_(std::move(runtime_id)),
        client_id_(std::move(client_id)),
        read_only_(request.read_only),
        screen_(request.presentation == daemon_api::protocol::TerminalPresentation::Screen),
        output_(terminal_->subscribe()),
        closed_(terminal_->subscribe_closed()),
        sizes_(terminal_->subscribe_size()) {}

  // Opening steps from the snapshot on: sends the attach answer and the snapshot.
  async::Task<void> send_snapshot(const daemon_api::protocol::RequestId& request_id,
                                  const daemon_api::protocol::RuntimeDescriptor& descriptor, std::uint16_t rows,
                                  std::uint16_t cols, std::optional<std::uint64_t> after) {
    client_rows_ = rows;
    client_cols_ = cols;
    last_size_ = terminal_->current_size();
    const std::uint16_t snapshot_rows = screen_ ? rows : last_size_.rows;
    const std::uint16_t snapshot_cols = screen_ ? cols : last_size_.cols;
    // Whether the terminal has the client's size when the snapshot is taken.
    bool fits = false;
    const terminal::AttachmentSnapshot snapshot =
        terminal_->with_emulator_and_history([&](vt::Terminal& emulator, terminal::OutputHistory& history) {
          fits = fits_client(emulator.rows(), emulator.cols());
          return terminal::attachment_snapshot(emulator, history, snapshot_rows, snapshot_cols, after);
        });
    const daemon_api::protocol::Response answer{
        request_id,
        daemon_api::protocol::AttachTerminalResponse{descriptor, read_only_, after.has_value() && snapshot.reset}};
    daemon_api::protocol::add_json(out_, answer);
    add_terminal_size(out_, last_size_);
    for (const OutputChunk& chunk : snapshot.replay) co_await send_chunk(chunk);
    // The transcript and screen are borrowed from the snapshot: written before it goes.
    for (std::size_t at = 0; at < snapshot.transcript.size(); at += kTranscriptFrameBytes) {
      const std::string_view piece = std::string_view(snapshot.transcript).substr(at, kTranscriptFrameBytes);
      out_.add_borrowed(FrameKind::TerminalBytes, piece);
      co_await flush_if_full();
    }
    if (snapshot.reset) add_terminal_output(out_, snapshot.last_sequence);
    out_.add_borrowed(screen_ ? FrameKind::TerminalScreen : FrameKind::TerminalBytes, snapshot.screen);
    if (screen_) {
      const daemon_api::protocol::Response ready{std::string(daemon_api::protocol::kTerminalReadyId),
                                                 daemon_api::protocol::answer::TerminalReady{}};
      daemon_api::protocol::add_json(out_, ready);
    }
    co_await flush();
    last_sequence_ = snapshot.last_sequence;
    if (screen_ && !fits) {
      // The client ends up showing the screen frame whatever the replay drew before it.
      viewport_ = std::make_unique<vt::Terminal>(client_rows_, client_cols_);
      viewport_->feed(snapshot.transcript);
      viewport_->feed(snapshot.screen);
    }
  }

  // Runs until the stream ends; the loop and the sources it waits on share one strand. The
  // sources use this object's members: they have all ended when this returns.
  async::Task<std::optional<std::string>> live() {
    // Output goes out from the step that made it while the socket takes it (see
    // async_write_frames); the stream is back to blocking mode for whoever uses it afterwards.
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
    LiveQueue events(co_await asio::this_coro::executor);
    events.add_source(pump_client(events.sender()));
    events.add_source(pump_output(events.sender()));
    events.add_source(pump_size(events.sender()));
    events.add_source(pump_closed(events.sender()));
    std::optional<std::string> outcome;
    std::exception_ptr failure;
    try {
      outcome = co_await loop(events);
    } catch (...) {
      // Thrown on once the sources are gone.
      failure = std::current_exception();
    }
    co_await events.stop();
    stream_.non_blocking(false, ignored);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  }

 private:
  using Source = LiveEvent::Source;
  using LiveQueue = async::SignalQueue<LiveEvent>;
  using Send = LiveQueue::Sender;

  // A failure is thrown on to serve_terminal_stream, which turns it into the stream's end.
  // Each source sends its next event only once the loop has dealt with the one before.
  async::Task<std::optional<std::string>> loop(LiveQueue& events) {
    for (;;) {
      std::optional<LiveEvent> event = co_await events.next();
      if (!event) co_return std::nullopt;
      std::optional<Ended> ended = co_await handle(std::move(*event));
      // What one event produced goes out in one write, also when the stream ends after it.
      co_await flush();
      if (ended) co_return std::move(ended->failure);
    }
  }

  async::Task<std::optional<Ended>> handle(LiveEvent event) {
    switch (event.source) {
      case Source::Client:
        if (event.read_failure) co_return Ended{std::move(event.read_failure)};
        if (!event.frame) co_return Ended{};
        co_return co_await on_frame(std::move(*event.frame));
      case Source::Output:
        co_return co_await on_output(std::move(event.output));
      case Source::Size:
        on_size(event.size);
        co_return std::nullopt;
      case Source::Closed:
        co_await on_closed();
        co_return Ended{};
    }
    co_return std::nullopt;
  }

  // ---- client frames ----

  async::Task<std::optional<Ended>> on_frame(daemon_api::protocol::Frame frame) {
    switch (frame.kind) {
      case FrameKind::Json:
        co_return co_await on_request(frame.payload);
      case FrameKind::TerminalBytes:
        co_return co_await on_input(frame.payload);
      case FrameKind::TerminalScreen:
        co_return Ended{"screen snapshots are daemon-to-client only"};
    }
    co_return std::nullopt;
  }

  async::Task<std::optional<Ended>> on_request(const std::string& payload) {
    daemon_api::protocol::Request request;
    try {
      request = json::decode<daemon_api::protocol::Request>(payload);
    } catch (const json::DecodeError& error) {
      co_return Ended{std::string("invalid terminal control request: ") + error.what()};
    }
    if (const auto* resize = std::get_if<daemon_api::protocol::ResizeTerminalRequest>(&request.body)) {
      if (read_only_) {
        refuse(std::move(request.request_id));
        co_return std::nullopt;
      }
      co_return co_await on_resize(std::move(request.request_id), *resize);
    }
    if (std::holds_alternative<daemon_api::protocol::method::Heartbeat>(request.body)) {
      const daemon_api::protocol::Response beat{std::move(request.request_id),
                                                daemon_api::protocol::answer::Heartbeat{}};
      daemon_api::protocol::add_json(out_, beat);
      co_return std::nullopt;
    }
    if (std::holds_alternative<daemon_api::protocol::method::DetachTerminal>(request.body)) {
      const daemon_api::protocol::Response detached{std::move(request.request_id),
                                                    daemon_api::protocol::answer::DetachTerminal{}};
      daemon_api::protocol::add_json(out_, detached);
      co_return Ended{};
    }
    refuse(std::move(request.request_id));
    co_return std::nullopt;
  }

  void refuse(daemon_api::protocol::RequestId id) {
    const daemon_api::protocol::Response refusal = daemon_api::protocol::Response::error(
        std::move(id), daemon_api::protocol::error_code::kInvalidTerminalControl, std::string(kRefusedOnStream));
    daemon_api::protocol::add_json(out_, refusal);
  }

  async::Task<std::optional<Ended>> on_resize(daemon_api::protocol::RequestId id,
                                              daemon_api::protocol::ResizeTerminalRequest resize) {
    const std::uint16_t rows = at_least_one(resize.rows);
    const std::uint16_t cols = at_least_one(resize.cols);
    const bool changed = rows != client_rows_ || cols != client_cols_;
    client_rows_ = rows;
    client_cols_ = cols;
    try {
      const PtySize before = terminal_->current_size();
      terminal_->resize(client_id_, resize.rows, resize.cols);
      const PtySize after = terminal_->current_size();
      if (after != before) own_size_change_ = after;
    } catch (const util::Error& error) {
      co_return Ended{error.what()};
    }
    const daemon_api::protocol::Response resized{std::move(id), daemon_api::protocol::answer::ResizeTerminal{}};
    daemon_api::protocol::add_json(out_, resized);
    if (changed && screen_) redraw();
    co_return std::nullopt;
  }

  async::Task<std::optional<Ended>> on_input(const std::string& bytes) {
    if (read_only_) co_return std::nullopt;
    std::vector<std::string> lines;
    try {
      // A keystroke goes out from here. What the program's input cannot take now waits for room on
      // the blocking pool, and this client's next frame waits for it.
      terminal::TerminalRuntime::InputWrite now = terminal_->write_input_now(client_id_, bytes);
      lines = std::move(now.lines);
      if (now.written < bytes.size()) {
        auto write_rest = [terminal = terminal_, client_id = client_id_, rest = bytes.substr(now.written)] {
          return terminal->write_input(client_id, rest);
        };
        std::vector<std::string> more = co_await async::run_blocking(state_->blocking, std::move(write_rest));
        lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    } catch (const util::Error& error) {
      co_return Ended{error.what()};
    }
    if (lines.empty()) co_return std::nullopt;
    try {
      co_await detect_agent_command(state_, runtime_id_, std::move(lines));
    } catch (const util::Error& error) {
      co_return Ended{error.what()};
    }
    co_return std::nullopt;
  }

  // ---- terminal side ----

  async::Task<std::optional<Ended>> on_output(terminal::OutputBroadcast::Received received) {
    using Status = terminal::OutputBroadcast::Received::Status;
    switch (received.status) {
      case Status::Closed:
        co_return Ended{};
      case Status::Lagged: {
        const std::vector<OutputChunk> missed = terminal_->history_after(last_sequence_);
        // Output that left the history before it was sent is missing from the client's screen.
        const bool gap = !missed.empty() && missed.front().sequence > last_sequence_ + 1;
        for (const OutputChunk& chunk : missed) co_await send_chunk(chunk);
        if (screen_ && viewport_) {
          send_correction();
        } else if (screen_ && gap) {
          redraw();
        }
        co_return std::nullopt;
      }
      case Status::Value:
        break;
    }
    const OutputChunk& chunk = received.value;
    if (chunk.sequence <= last_sequence_) co_return std::nullopt;
    const PtySize size = terminal_->current_size();
    if (size != last_size_) {
      last_size_ = size;
      add_terminal_size(out_, size);
    }
    co_await send_chunk(chunk);
    if (screen_) follow_terminal();
    co_return std::nullopt;
  }

  void on_size(PtySize size) {
    if (size != last_size_) {
      last_size_ = size;
      add_terminal_size(out_, size);
    }
    // Whatever sizes the terminal went through since the last event: the emulator's screen may
    // have been cut to one of them, which no bytes tell the client.
    // The news of this client's own resize needs nothing more: the resize answer came with the
    // screen drawn at the new size.
    const bool own = own_size_change_ == size;
    own_size_change_.reset();
    if (screen_ && viewport_) {
      send_correction();
    } else if (screen_ && !own) {
      redraw();
    }
  }

  async::Task<void> on_closed() {
    for (const OutputChunk& chunk : terminal_->history_after(last_sequence_)) co_await send_chunk(chunk);
    const daemon_api::protocol::Response ended = daemon_api::protocol::Response::error(
        std::string(daemon_api::protocol::kTerminalEndedId), daemon_api::protocol::error_code::kTerminalEnded,
        std::string(daemon_api::protocol::kTerminalEndedMessage));
    daemon_api::protocol::add_json(out_, ended);
  }

  // The announcement and bytes of one chunk; the client viewport follows what the client got.
  async::Task<void> send_chunk(const OutputChunk& chunk) {
    last_sequence_ = chunk.sequence;
    add_terminal_output(out_, chunk.sequence);
    out_.add(FrameKind::TerminalBytes, chunk.bytes);
    if (viewport_ && chunk.bytes) viewport_->feed(*chunk.bytes);
    co_await flush_if_full();
  }

  // ---- the client's screen (screen presentation) ----
  //
  // While the terminal has the client's size, the bytes draw on the client what they draw on the
  // terminal: the client is "in step" and needs no screen frames, so the stream keeps no viewport
  // and does no screen work per chunk (the echo of a keystroke). At another size (a viewer of
  // another size resized the terminal) the viewport follows what the client shows and each chunk
  // is followed by the correction it needs, when it needs one.

  bool fits_client(std::uint16_t rows, std::uint16_t cols) const {
    return rows == client_rows_ && cols == client_cols_;
  }

  // After a chunk.
  void follow_terminal() {
    if (viewport_) {
      send_correction();
      return;
    }
    const PtySize size = terminal_->current_size();
    if (!fits_client(size.rows, size.cols)) redraw();
  }

  // The terminal's screens drawn whole at the client's size. The emulator may have taken output
  // that is not sent yet: the client draws it again when it comes, so the stream keeps the
  // viewport, whose corrections repair that, until the client is in step.
  void redraw() {
    const std::uint16_t rows = client_rows_;
    const std::uint16_t cols = client_cols_;
    bool in_step = false;
    std::string screen =
        terminal_->with_emulator_and_history([&](vt::Terminal& emulator, terminal::OutputHistory& history) {
          in_step = fits_client(emulator.rows(), emulator.cols()) && history.last_sequence() == last_sequence_;
          return terminal::viewport_snapshot(emulator, rows, cols);
        });
    if (in_step) {
      viewport_.reset();
    } else {
      viewport_ = std::make_unique<vt::Terminal>(rows, cols);
      viewport_->feed(screen);
    }
    out_.add(FrameKind::TerminalScreen, std::move(screen));
  }

  // Brings the viewport to the terminal's screen, sending the bytes that do it when there are
  // any. Back at the client's size, with nothing taken that was not sent, the client is in step.
  void send_correction() {
    const std::uint16_t rows = client_rows_;
    const std::uint16_t cols = client_cols_;
    struct Correction {
      std::optional<terminal::TerminalScreenHandoff> target;
      bool in_step = false;
    };
    Correction found =
        terminal_->with_emulator_and_history([&](vt::Terminal& emulator, terminal::OutputHistory& history) {
          Correction correction;
          // Mostly the client shows the terminal's screen already: no redraw is needed to see that.
          if (!terminal::viewport_shows(emulator, *viewport_, rows, cols)) {
            correction.target = terminal::viewport_target(emulator, rows, cols);
          }
          correction.in_step =
              fits_client(emulator.rows(), emulator.cols()) && history.last_sequence() == last_sequence_;
          return correction;
        });
    if (found.target) {
      std::string bytes = terminal::correct_viewport(*found.target, *viewport_, rows, cols);
      if (!bytes.empty()) out_.add(FrameKind::TerminalScreen, std::move(bytes));
    }
    if (found.in_step) viewport_.reset();
  }

  // ---- writing ----

  // Frames wait in `out_` until the step that made them is over: frames that go out together
  // cost one write.
  async::Task<void> flush() { co_await daemon_api::protocol::async_write_frames(stream_, out_); }

  async::Task<void> flush_if_full() {
    if (out_.size() >= kFlushBytes) co_await flush();
  }

  // ---- sources ----

  // Reads each client frame whole: nothing else interrupts a frame that is arriving.
  async::Task<void> pump_client(Send send) {
    for (;;) {
      LiveEvent event{Source::Client};
      try {
        event.frame = co_await reader_.async_read_frame(stream_);
      } catch (const daemon_api::protocol::ProtocolError& error) {
        event.read_failure = error.what();
      }
      co_await send.send_and_wait(std::move(event));
    }
  }

  async::Task<void> pump_output(Send send) {
    for (;;) {
      LiveEvent event{Source::Output};
      event.output = co_await output_.recv();
      co_await send.send_and_wait(std::move(event));
    }
  }

  async::Task<void> pump_size(Send send) {
    for (;;) {
      LiveEvent event{Source::Size};
      event.size = co_await sizes_.changed();
      co_await send.send_and_wait(std::move(event));
    }
  }

  async::Task<void> pump_closed(Send send) {
    while (!closed_.get()) co_await closed_.changed();
    LiveEvent closed{Source::Closed};
    co_await send.send_and_wait(std::move(closed));
  }

  SharedState state_;
  Stream& stream_;
  // The connection's reader: only pump_client reads, one whole frame at a time.
  daemon_api::protocol::FrameReader reader_;
  daemon_api::protocol::FrameBatch out_;
  std::shared_ptr<TerminalRuntime> terminal_;
  std::string runtime_id_;
  std::string client_id_;
  bool read_only_;
  bool screen_;
  terminal::OutputReceiver output_;
  terminal::ClosedReceiver closed_;
  terminal::SizeReceiver sizes_;

  std::uint16_t client_rows_ = 1;
  std::uint16_t client_cols_ = 1;
  PtySize last_size_{};
  std::uint64_t last_sequence_ = 0;
  // The terminal size this client's last resize request set, until the size news of it came.
  std::optional<PtySize> own_size_change_;
  // What the client's screen shows (screen presentation, while the client is not in step).
  std::unique_ptr<vt::Terminal> viewport_;
};

async::Task<std::optional<std::string>> run_live(LiveStream& live) { co_return co_await live.live(); }

}  // namespace

InteractiveClientGuard::InteractiveClientGuard(std::string client_id, std::shared_ptr<TerminalRuntime> terminal)
    : client_id_(std::move(client_id)), terminal_(std::move(terminal)) {}

InteractiveClientGuard::~InteractiveClientGuard() { terminal_->detach_interactive_client(client_id_); }

void add_terminal_output(daemon_api::protocol::FrameBatch& batch, std::uint64_t sequence) {
  const daemon_api::protocol::Response announcement{std::string(daemon_api::protocol::kTerminalOutputId),
                                                    daemon_api::protocol::TerminalOutput{sequence}};
  daemon_api::protocol::add_json(batch, announcement);
}

void add_terminal_size(daemon_api::protocol::FrameBatch& batch, PtySize size) {
  const daemon_api::protocol::Response announcement{std::string(daemon_api::protocol::kTerminalResizedId),
                                                    daemon_api::protocol::TerminalResized{{size.rows, size.cols}}};
  daemon_api::protocol::add_json(batch, announcement);
}

async::Task<std::optional<std::string>> serve_terminal_stream(SharedState state, Stream stream,
                                                              daemon_api::protocol::RequestId request_id,
                                                              daemon_api::protocol::AttachTerminalRequest request,
                                                              daemon_api::protocol::FrameReader reader) {
  const async::ActiveCount::Entry counted(state->terminal_streams);
  try {
    const std::optional<daemon_api::protocol::RuntimeDescriptor> descriptor =
        co_await state->runtimes.descriptor(request.runtime_id);
    if (!descriptor) co_return std::string("terminal does not exist");
    if (descriptor->kind != vocabulary::RuntimeKind::Terminal) {
      const daemon_api::protocol::Response refusal = daemon_api::protocol::Response::error(
          std::move(request_id), daemon_api::protocol::error_code::kWrongRuntimeKind, "runtime is not a terminal");
      co_await send(stream, refusal);
      co_return std::nullopt;
    }

    const std::shared_ptr<TerminalRuntime> terminal = co_await state->runtimes.terminal(request.runtime_id);
    if (!terminal) co_return std::string("terminal is no longer running");

    std::string client_id = util::new_uuid();
    const PtySize current = terminal->current_size();
    const std::uint16_t rows = at_least_one(request.rows.value_or(current.rows));
    const std::uint16_t cols = at_least_one(request.cols.value_or(current.cols));

    std::optional<InteractiveClientGuard> guard;
    if (!request.read_only) {
      terminal->attach_interactive_client(client_id);
      guard.emplace(client_id, terminal);
      terminal->resize(client_id, rows, cols);
    }

    LiveStream live(state, stream, std::move(reader), terminal, request.runtime_id, std::move(client_id), request);
    co_await live.send_snapshot(request_id, *descriptor, rows, cols, request.after_sequence);
    // The loop, the client reader and the terminal's sources run side by side on the socket:
    // one strand keeps them from running at the same time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = run_live(live);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } catch (const error::Error& error) {
    // The stream's one end for every failure of ours, the live loop's included.
    co_return std::string(error.what());
  }
}

}  // namespace zorvane::daemon::server
