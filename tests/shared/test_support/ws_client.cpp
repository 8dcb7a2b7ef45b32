/*
 * Drives a Beast WebSocket stream from one thread by starting async operations and pumping io_ in
 * run_until until a completion flag is set or a deadline passes. arm_read keeps at most one
 * async_read pending; its handler appends each whole message to messages_, or marks closed_ with
 * the error text and close code, and read() takes from the front of that queue. A read that timed
 * out is not cancelled, so the next read() or wait_for_pong continues it. Pongs are collected by
 * the control callback installed in the constructor.
 */
#include "test_support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <stdexcept>

namespace zorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WsClient::WsClient() : ws_(io_) {
  // Pong payloads are kept in arrival order; other control frame kinds are ignored.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload.data(), payload.size());
  });
}

WsClient::~WsClient() = default;

std::variant<std::unique_ptr<WsClient>, WsClient::Refusal> WsClient::open(const std::string& address,
                                                                          std::uint16_t port, const std::string& target,
                                                                          const Headers& headers,
                                                                          std::chrono::milliseconds timeout) {
  // Plain new because the constructor is private.
  std::unique_ptr<WsClient> client(new WsClient());
  // A blocking connect with no deadline; the timeout applies only to the handshake below.
  client->ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port));
  // As browsers do: without it a keystroke sent right after an acknowledgement waits for the
  // server's delayed ACK (40 ms) before it leaves.
  client->ws_.next_layer().set_option(tcp::no_delay(true));
  // Browsers send an Origin; the tests' default is the app's own.
  Headers all = {{"Origin", "http://localhost:" + std::to_string(port)}};
  // Caller headers come after the default Origin, so the decorator applies them later and they
  // win; an empty value erases the field, e.g. {"Origin", ""} sends no Origin at all.
  all.insert(all.end(), headers.begin(), headers.end());
  client->ws_.set_option(websocket::stream_base::decorator([all](websocket::request_type& request) {
    for (const auto& [name, value] : all) {
      if (value.empty()) {
        request.erase(name);
      } else {
        request.set(name, value);
      }
    }
  }));
  // Zero lifts Beast's message size limit, so large screen messages are not rejected.
  client->ws_.read_message_max(0);
  std::string host = "localhost:" + std::to_string(port);
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Host") && !value.empty()) host = value;
  }
  websocket::response_type response;
  std::optional<beast::error_code> result;
  client->ws_.async_handshake(response, host, target, [&](beast::error_code ec) { result = ec; });
  client->run_until([&] { return result.has_value(); }, timeout);
  if (!result) throw std::runtime_error("WebSocket handshake timed out");
  // A declined upgrade leaves the server's HTTP response in `response`, returned as a Refusal
  // instead of thrown.
  if (*result == websocket::error::upgrade_declined) return Refusal(std::move(response));
  if (*result) throw beast::system_error(*result);
  return client;
}

std::unique_ptr<WsClient> WsClient::connect(const std::string& address, std::uint16_t port, const std::string& target,
                                            const Headers& headers) {
  auto opened = open(address, port, target, headers);
  if (auto* refusal = std::get_if<Refusal>(&opened)) {
    throw std::runtime_error("WebSocket upgrade refused: " + std::to_string(refusal->result_int()) + " " +
                             refusal->body());
  }
  return std::move(std::get<std::unique_ptr<WsClient>>(opened));
}

void WsClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // run_one_until stops the context once it runs out of work, and a stopped context must be
    // restarted before it runs again.
    if (io_.stopped()) io_.restart();
    // With nothing pending the context returns at once: wait in small steps until the deadline.
    io_.run_one_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

void WsClient::arm_read() {
  // At most one read is pending, and none is started once the socket has ended.
  if (reading_ || closed_) return;
  reading_ = true;
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      closed_ = true;
      end_reason_ = ec.message();
      // Only a close frame from the server (error::closed) yields a code; an EOF or reset leaves
      // close_code_ empty.
      if (ec == websocket::error::closed) close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
      return;
    }
    // The buffer is emptied so the next message starts from nothing.
    messages_.push_back(WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer_.data())});
    buffer_.consume(buffer_.size());
  });
}

std::variant<WsMessage, WsEnd> WsClient::read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (messages_.empty() && !closed_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // arm_read does nothing while an earlier read is still pending, so a read left over from a
    // timed-out call is reused, not doubled.
    arm_read();
    run_until([this] { return !messages_.empty() || closed_; },
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
  // Queued messages are returned before Closed, so messages that came in before the close are not
  // lost.
  if (messages_.empty()) return closed_ ? WsEnd::Closed : WsEnd::TimedOut;
  WsMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

nlohmann::json WsClient::read_json(std::chrono::milliseconds timeout) {
  auto got = read(timeout);
  if (auto* end = std::get_if<WsEnd>(&got)) {
    throw std::runtime_error(*end == WsEnd::Closed ? "socket closed before a message" : "no message in time");
  }
  auto& message = std::get<WsMessage>(got);
  if (message.binary) throw std::runtime_error("expected a text message, got binary");
  // Invalid JSON throws nlohmann's parse error.
  return nlohmann::json::parse(message.data);
}

std::string WsClient::read_binary(std::chrono::milliseconds timeout) {
  auto got = read(timeout);
  if (auto* end = std::get_if<WsEnd>(&got)) {
    throw std::runtime_error(*end == WsEnd::Closed ? "socket closed before a message" : "no message in time");
  }
  auto& message = std::get<WsMessage>(got);
  if (!message.binary) throw std::runtime_error("expected a binary message, got text: " + message.data);
  return std::move(message.data);
}

void WsClient::expect_close(std::chrono::milliseconds timeout) {
  auto got = read(timeout);
  if (auto* message = std::get_if<WsMessage>(&got)) {
    // Only the first 200 characters of the unexpected message are quoted.
    throw std::runtime_error("expected the socket to close, got a message: " + message->data.substr(0, 200));
  }
  if (std::get<WsEnd>(got) != WsEnd::Closed) throw std::runtime_error("socket still open");
}

void WsClient::expect_close_after_pending(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Every message is discarded. The time left is floored at 1 ms because read() with no time
    // left returns without pumping io_, and a close already on the wire would then go unseen.
    auto got = read(std::max(left, std::chrono::milliseconds(1)));
    if (auto* end = std::get_if<WsEnd>(&got)) {
      if (*end != WsEnd::Closed) throw std::runtime_error("socket still open");
      return;
    }
  }
}

void WsClient::send_text(const std::string& text) {
  // Sets the kind of the next frame; send_binary switches it back to binary.
  ws_.text(true);
  std::optional<beast::error_code> result;
  ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
  run_until([&] { return result.has_value(); }, std::chrono::seconds(30));
  if (!result) throw std::runtime_error("WebSocket write timed out");
  if (*result) throw beast::system_error(*result);
}

void WsClient::send_binary(const std::string& bytes) {
  ws_.binary(true);
  std::optional<beast::error_code> result;
  ws_.async_write(asio::buffer(bytes), [&](beast::error_code ec, std::size_t) { result = ec; });
  run_until([&] { return result.has_value(); }, std::chrono::seconds(30));
  if (!result) throw std::runtime_error("WebSocket write timed out");
  if (*result) throw beast::system_error(*result);
}

void WsClient::ping(const std::string& payload) {
  std::optional<beast::error_code> result;
  // The payload must fit a control frame (125 bytes), and c_str stops it at the first NUL.
  ws_.async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code ec) { result = ec; });
  run_until([&] { return result.has_value(); }, std::chrono::seconds(30));
  if (!result) throw std::runtime_error("WebSocket ping timed out");
  if (*result) throw beast::system_error(*result);
}

bool WsClient::wait_for_pong(const std::string& payload, std::chrono::milliseconds timeout) {
  // Pongs are never removed, so one kept pong also satisfies later waits for the same payload.
  const auto seen = [&] { return std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end(); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Control frames are seen only while a read is pending.
  while (!seen() && !closed_ && std::chrono::steady_clock::now() < deadline) {
    arm_read();
    run_until([&] { return seen() || closed_; },
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  return seen();
}

void WsClient::close() {
  // Returns at once when the server already closed or an earlier close() ran.
  if (closed_) return;
  std::optional<beast::error_code> result;
  ws_.async_close(websocket::close_code::normal, [&](beast::error_code ec) { result = ec; });
  // The close completes once the server's close frame is read, by the pending read or by this one.
  run_until([&] { return result.has_value(); }, std::chrono::seconds(2));
  // Set even when the 2 s wait ends first, so arm_read starts no further reads.
  closed_ = true;
}

}  // namespace zorvane::test
