#include "app/daemon_link/terminal_bridge.hpp"

#include "app/daemon_link/browser_controls.hpp"
#include "async/attempt.hpp"
#include "async/condition.hpp"
#include "async/signal_queue.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_api/protocol/frame_reader.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::app::daemon_link {

namespace {

namespace protocol = daemon_api::protocol;

using browser_controls::Ack;
using browser_controls::browser_heartbeat_nonce;
using browser_controls::Control;
using browser_controls::Detach;
using browser_controls::Heartbeat;
using browser_controls::read_control;
using browser_controls::Resize;

// The daemon side, shared by the loop (writes) and the reading source (reads).
struct DaemonSide {
  explicit DaemonSide(AsyncDaemonClient::Socket socket) : stream(std::move(socket)) {}
  AsyncDaemonClient::Socket stream;
  protocol::FrameReader reader;
  // Whether the source may read the next frame: the loop closes it while the window is full.
  async::Condition gate;
  bool open = true;
};

struct DaemonFrame {
  std::optional<protocol::Frame> frame;  // nothing: the stream ended or failed
};
struct BrowserMessage {
  std::optional<http::WebSocketMessage> message;  // nothing: the browser is gone
};
using BridgeSignal = std::variant<DaemonFrame, BrowserMessage>;
using BridgeQueue = async::SignalQueue<BridgeSignal>;

async::Task<void> read_daemon(std::shared_ptr<DaemonSide> daemon, BridgeQueue::Sender send) {
  for (;;) {
    co_await daemon->gate.wait([&] { return daemon->open; });
    std::optional<protocol::Frame> frame;
    try {
      frame = co_await daemon->reader.async_read_frame(daemon->stream);
    } catch (const protocol::ProtocolError&) {
      frame.reset();
    }
    const bool ended = !frame;
    DaemonFrame signal{std::move(frame)};
    co_await send.send_and_wait(std::move(signal));
    if (ended) co_return;
  }
}

async::Task<void> read_browser(std::shared_ptr<http::WebSocket> socket, BridgeQueue::Sender send) {
  for (;;) {
    std::optional<http::WebSocketMessage> message = co_await http::read_message(*socket);
    const bool ended = !message;
    BrowserMessage signal{std::move(message)};
    co_await send.send_and_wait(std::move(signal));
    if (ended) co_return;
  }
}

std::string error_text(std::string_view code, std::string_view message) {
  return json::to_compact(nlohmann::json{{"code", code}, {"message", message}, {"type", "error"}});
}

// Before a bridge exists: the error message, then the socket closes.
async::Task<void> refuse_stream(std::shared_ptr<http::WebSocket> socket, std::string text) {
  co_await http::send_message(*socket, false, text);
  co_await http::close_websocket(*socket);
}

class Bridge {
 public:
  Bridge(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<DaemonSide> daemon, bool read_only)
      : socket_(std::move(socket)), daemon_(std::move(daemon)), read_only_(read_only) {}

  async::Task<void> run(bool replay_reset) {
    BridgeQueue queue(co_await asio::this_coro::executor);
    queue.add_source(read_daemon(daemon_, queue.sender()));
    queue.add_source(read_browser(socket_, queue.sender()));
    bool going = true;
    if (replay_reset) {
      std::string reset = json::to_compact(nlohmann::json{{"type", "replay_reset"}});
      going = co_await send_text(std::move(reset));
    }
    while (going) {
      std::optional<BridgeSignal> signal = co_await queue.next();
      if (!signal) break;
      if (auto* from_daemon = std::get_if<DaemonFrame>(&*signal)) {
        going = co_await on_daemon(std::move(from_daemon->frame));
      } else {
        going = co_await on_browser(std::move(std::get<BrowserMessage>(*signal).message));
      }
      daemon_->gate.update([&] { daemon_->open = unacked_.size() < kUnackedChunkLimit || chunk_pending_; });
    }
    // Closing the daemon stream is the only detach signal; it also ends the source's read.
    boost::system::error_code ignored;
    daemon_->stream.close(ignored);
    queue.close();
    co_await http::close_websocket(*socket_);
    co_await queue.stop();
  }

 private:
  async::Task<bool> send_text(std::string text) { co_return co_await http::send_message(*socket_, false, text); }

  async::Task<bool> on_daemon(std::optional<protocol::Frame> frame) {
    if (!frame) co_return false;
    switch (frame->kind) {
      case protocol::FrameKind::TerminalBytes:
        chunk_pending_ = false;
        co_return co_await http::send_message(*socket_, true, frame->payload);
      case protocol::FrameKind::TerminalScreen:
        if (frame->payload.empty()) co_return true;
        co_return co_await http::send_message(*socket_, true, frame->payload);
      case protocol::FrameKind::Json:
        break;
    }
    protocol::Response response;
    try {
      response = json::decode<protocol::Response>(frame->payload);
    } catch (const json::DecodeError&) {
      co_return false;
    }
    if (const auto* output = std::get_if<protocol::TerminalOutput>(&response.body)) {
      unacked_.push_back(output->sequence);
      chunk_pending_ = true;
      std::string announcement = json::to_compact(nlohmann::json{{"sequence", output->sequence}, {"type", "sequence"}});
      co_return co_await send_text(std::move(announcement));
    }
    if (const auto* resized = std::get_if<protocol::TerminalResized>(&response.body)) {
      // The page says so when the size is another viewer's, not its own.
      std::string notice =
          json::to_compact(nlohmann::json{{"cols", resized->cols}, {"rows", resized->rows}, {"type", "resized"}});
      co_return co_await send_text(std::move(notice));
    }
    if (std::holds_alternative<protocol::answer::Heartbeat>(response.body)) {
      std::optional<std::uint64_t> nonce = browser_heartbeat_nonce(response.request_id);
      if (!nonce) co_return true;
      std::string echo = json::to_compact(nlohmann::json{{"nonce", *nonce}, {"type", "heartbeat"}});
      co_return co_await send_text(std::move(echo));
    }
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&response.body)) {
      std::string text = error_text(error->code, error->message);
      co_await send_text(std::move(text));
      co_return false;
    }
    co_return true;
  }

  async::Task<bool> on_browser(std::optional<http::WebSocketMessage> message) {
    if (!message) co_return false;
    if (message->binary) {
      if (read_only_) co_return true;
      co_return co_await type_bytes(message->data);
    }
    std::optional<Control> control = read_control(message->data);
    if (!control) co_return true;
    if (const auto* resize = std::get_if<Resize>(&*control)) {
      if (read_only_) co_return true;
      protocol::RequestBody request = protocol::ResizeTerminalRequest{resize->rows, resize->cols};
      co_return co_await write_request(protocol::new_request_id(), std::move(request));
    }
    if (const auto* ack = std::get_if<Ack>(&*control)) {
      while (!unacked_.empty() && unacked_.front() <= ack->sequence) unacked_.pop_front();
      co_return true;
    }
    if (const auto* heartbeat = std::get_if<Heartbeat>(&*control)) {
      protocol::RequestBody request = protocol::method::Heartbeat{};
      co_return co_await write_request(browser_controls::heartbeat_request_id(heartbeat->nonce), std::move(request));
    }
    protocol::RequestBody detach = protocol::method::DetachTerminal{};
    co_await write_request(protocol::new_request_id(), std::move(detach));
    co_return false;
  }

  async::Task<bool> write_request(std::string id, protocol::RequestBody body) {
    try {
      const protocol::Request request{std::move(id), std::move(body)};
      co_await protocol::async_write_json(daemon_->stream, request);
    } catch (const protocol::ProtocolError&) {
      co_return false;
    }
    co_return true;
  }

  // One message may exceed what the daemon takes in one frame: consecutive frames, in order.
  async::Task<bool> type_bytes(std::string bytes) {
    std::string_view rest = bytes;
    try {
      do {
        const std::size_t size = std::min<std::size_t>(rest.size(), protocol::kTerminalInputLimit);
        co_await protocol::async_write_frame(daemon_->stream, protocol::FrameKind::TerminalBytes, rest.substr(0, size));
        rest.remove_prefix(size);
      } while (!rest.empty());
    } catch (const protocol::ProtocolError&) {
      co_return false;
    }
    co_return true;
  }

  std::shared_ptr<http::WebSocket> socket_;
  std::shared_ptr<DaemonSide> daemon_;
  const bool read_only_;
  std::deque<std::uint64_t> unacked_;
  bool chunk_pending_ = false;
};

}  // namespace

async::Task<void> bridge_terminal(std::shared_ptr<http::WebSocket> socket, DaemonLink link, std::string runtime_id,
                                  StreamQuery query) {
  async::Task<AsyncDaemonClient> connecting = connect(link, Start::IfNone);
  async::Attempt<AsyncDaemonClient> connected = co_await async::attempt<error::Error>(std::move(connecting));
  if (!connected) {
    std::string text = error_text("host_unavailable", connected.failure());
    co_await refuse_stream(std::move(socket), std::move(text));
    co_return;
  }
  const bool read_only = query.observe.value_or(false);
  protocol::AttachTerminalRequest request{.runtime_id = std::move(runtime_id),
                                          .read_only = read_only,
                                          // Redrawn for the page's own size, also while a
                                          // smaller viewer sets the terminal's.
                                          .presentation = protocol::TerminalPresentation::Screen,
                                          .rows = query.rows,
                                          .cols = query.cols,
                                          .after_sequence = query.after_sequence};
  async::Task<daemon_api::client::AsyncTerminalConnection> attaching =
      std::move(*connected).attach_terminal(std::move(request));
  async::Attempt<daemon_api::client::AsyncTerminalConnection> attached =
      co_await async::attempt<error::Error>(std::move(attaching));
  if (!attached) {
    std::string text = error_text("attach_failed", attached.failure());
    co_await refuse_stream(std::move(socket), std::move(text));
    co_return;
  }
  auto daemon = std::make_shared<DaemonSide>(std::move(attached->stream));
  Bridge bridge(std::move(socket), std::move(daemon), read_only);
  co_await bridge.run(attached->replay_reset);
}

}  // namespace zorvane::app::daemon_link
