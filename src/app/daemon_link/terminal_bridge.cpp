#include "app/daemon_link/terminal_bridge.hpp"

#include "app/daemon_link/browser_controls.hpp"
#include "async/attempt.hpp"
#include "async/condition.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_api/protocol/frame_reader.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::app::daemon_link {

namespace {

namespace protocol = daemon_api::protocol;
using namespace asio::experimental::awaitable_operators;

using browser_controls::Ack;
using browser_controls::browser_heartbeat_nonce;
using browser_controls::Control;
using browser_controls::Detach;
using browser_controls::Heartbeat;
using browser_controls::read_control;
using browser_controls::Resize;

std::string error_text(std::string_view code, std::string_view message) {
  return json::to_compact(nlohmann::json{{"code", code}, {"message", message}, {"type", "error"}});
}

using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

// {"sequence":n,"type":"sequence"}, written out: one per output chunk.
std::string sequence_text(std::uint64_t sequence) {
  std::string text = R"({"sequence":)";
  text.reserve(64);
  text += std::to_string(sequence);
  text += R"(,"type":"sequence"})";
  return text;
}

// Before a bridge exists: the error message, then the socket closes.
async::Task<void> refuse_stream(std::shared_ptr<http::WebSocket> socket, std::string text) {
  co_await http::send_message(*socket, false, text);
  co_await http::close_websocket(*socket);
}

// Two halves on the connection's strand, each with one source and one peer to write to, so that a
// keystroke goes to the daemon from the browser's read and a chunk to the browser from the daemon's
// read, with no hand-over in between. They share the window: the daemon half reads only while it
// is open.
class Bridge {
 public:
  Bridge(std::shared_ptr<http::WebSocket> socket, AsyncDaemonClient::Socket daemon, bool read_only)
      : socket_(std::move(socket)), daemon_(std::move(daemon)), read_only_(read_only) {}

  async::Task<void> run(bool replay_reset) {
    if (replay_reset) {
      std::string reset = json::to_compact(nlohmann::json{{"type", "replay_reset"}});
      if (!co_await send_text(std::move(reset))) {
        co_await end();
        co_return;
      }
    }
    co_await (browser_half() && daemon_half());
  }

 private:
  // Browser to daemon, until the browser ends, detaches or a write to the daemon fails; then the
  // daemon stream is closed, which ends the daemon half.
  async::Task<void> browser_half() {
    for (;;) {
      std::optional<http::WebSocketMessage> message = co_await http::read_message(*socket_);
      if (!co_await on_browser(std::move(message))) break;
    }
    browser_ended_ = true;
    close_daemon();
    window_.notify_all();
  }

  // Daemon to browser, until the daemon stream ends or a send to the browser fails; then both
  // connections are closed, which ends the browser half's read.
  async::Task<void> daemon_half() {
    for (;;) {
      co_await window_.wait([this] { return browser_ended_ || window_open(); });
      if (browser_ended_) break;
      std::optional<protocol::Frame> frame;
      try {
        frame = co_await reader_.async_read_frame(daemon_);
      } catch (const protocol::ProtocolError&) {
        break;
      }
      if (!co_await on_daemon(std::move(frame))) break;
    }
    co_await end();
  }

  // At most kUnackedChunkLimit chunks wait for the browser; the chunk whose announcement went out
  // is still read.
  bool window_open() const { return unacked_.size() < kUnackedChunkLimit || chunk_pending_; }

  // Closing the daemon stream is the only detach signal.
  void close_daemon() {
    boost::system::error_code ignored;
    daemon_.close(ignored);
  }

  async::Task<void> end() {
    close_daemon();
    co_await http::close_websocket(*socket_);
  }

  async::Task<bool> send_text(std::string text) { co_return co_await http::send_message(*socket_, false, text); }

  // A chunk's announcement waits in the kernel for what follows it (the daemon sends its bytes
  // right behind), so that both leave in one segment and the page wakes once for them.
  void hold_output(bool hold) {
    if (held_ == hold) return;
    held_ = hold;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(socket_->stream()).socket().set_option(Cork(hold), ignored);
  }

  async::Task<bool> send_binary(const std::string& payload) {
    const bool sent = co_await http::send_message(*socket_, true, payload);
    hold_output(false);
    co_return sent;
  }

  async::Task<bool> on_daemon(std::optional<protocol::Frame> frame) {
    if (!frame) co_return false;
    switch (frame->kind) {
      case protocol::FrameKind::TerminalBytes:
        chunk_pending_ = false;
        co_return co_await send_binary(frame->payload);
      case protocol::FrameKind::TerminalScreen:
        if (frame->payload.empty()) co_return true;
        co_return co_await send_binary(frame->payload);
      case protocol::FrameKind::Json:
        break;
    }
    // Anything else goes out at once.
    hold_output(false);
    protocol::Response response;
    try {
      response = json::decode<protocol::Response>(frame->payload);
    } catch (const json::DecodeError&) {
      co_return false;
    }
    if (const auto* output = std::get_if<protocol::TerminalOutput>(&response.body)) {
      unacked_.push_back(output->sequence);
      chunk_pending_ = true;
      hold_output(true);
      co_return co_await send_text(sequence_text(output->sequence));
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
      co_return co_await type_bytes(std::move(message->data));
    }
    std::optional<Control> control = read_control(message->data);
    if (!control) co_return true;
    if (const auto* resize = std::get_if<Resize>(&*control)) {
      if (read_only_) co_return true;
      protocol::RequestBody request = protocol::ResizeTerminalRequest{resize->rows, resize->cols};
      co_return co_await write_request(protocol::new_request_id(), std::move(request));
    }
    if (const auto* ack = std::get_if<Ack>(&*control)) {
      const bool was_open = window_open();
      while (!unacked_.empty() && unacked_.front() <= ack->sequence) unacked_.pop_front();
      if (!was_open && window_open()) window_.notify_all();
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
      co_await protocol::async_write_json(daemon_, request);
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
        co_await protocol::async_write_frame(daemon_, protocol::FrameKind::TerminalBytes, rest.substr(0, size));
        rest.remove_prefix(size);
      } while (!rest.empty());
    } catch (const protocol::ProtocolError&) {
      co_return false;
    }
    co_return true;
  }

  std::shared_ptr<http::WebSocket> socket_;
  AsyncDaemonClient::Socket daemon_;
  protocol::FrameReader reader_;
  const bool read_only_;
  // Both halves run on one strand: these need no lock, and the window's waits no more than
  // waking the daemon half when an acknowledgement or the browser's end opens it.
  std::deque<std::uint64_t> unacked_;
  bool chunk_pending_ = false;
  bool browser_ended_ = false;
  async::Condition window_;
  // Whether the browser's socket holds back partial segments (TCP_CORK).
  bool held_ = false;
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
  Bridge bridge(std::move(socket), std::move(attached->stream), read_only);
  co_await bridge.run(attached->replay_reset);
}

}  // namespace zorvane::app::daemon_link
