#pragma once

// A WebSocket client for tests that play a browser: it opens a socket with exactly the headers a
// test gives, sends text and binary messages, and reads with a deadline. One thread drives it;
// a read that timed out stays pending, so no message is lost and the stream stays usable. A test
// that does not call read() reads nothing, so the server sees a client that stopped reading.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::test {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// How a read ended when no message came.
enum class WsEnd { TimedOut, Closed };

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Refusal = boost::beast::http::response<boost::beast::http::string_body>;

  // Opens ws://{address}:{port}{target}. Host defaults to "localhost:{port}" and Origin to
  // "http://localhost:{port}"; a header given with an empty value is left out. Answers the
  // server's HTTP response when it refused the upgrade; throws on a network failure.
  static std::variant<std::unique_ptr<WsClient>, Refusal> open(
      const std::string& address, std::uint16_t port, const std::string& target, const Headers& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // open() for a test that expects the upgrade: fails the test (throws) on a refusal.
  static std::unique_ptr<WsClient> connect(const std::string& address, std::uint16_t port, const std::string& target,
                                           const Headers& headers = {});

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_json(const nlohmann::json& value) { send_text(value.dump()); }

  // The next message, or how the wait ended.
  std::variant<WsMessage, WsEnd> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message, which must be text holding JSON; throws otherwise (timeout, close, binary).
  nlohmann::json read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message, which must be binary; throws otherwise.
  std::string read_binary(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the server closes; throws when a message comes first or the wait ends.
  void expect_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // As expect_close, past the messages already on their way when the close was asked for.
  void expect_close_after_pending(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The server's close code, once the socket was closed by it.
  std::optional<std::uint16_t> close_code() const { return close_code_; }
  // Why reading ended (the read's error text), for a failing test to say; empty while open.
  const std::string& end_reason() const { return end_reason_; }

  // Sends a close frame and waits briefly for the server's.
  void close();

  // Sends a ping with `payload`; waits until it is written.
  void ping(const std::string& payload);
  // Reads until a pong with `payload` comes (messages read meanwhile are kept for read()); false
  // when the wait ends or the socket closes first.
  bool wait_for_pong(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  WsClient();
  void arm_read();
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<WsMessage> messages_;
  bool reading_ = false;
  bool closed_ = false;
  std::optional<std::uint16_t> close_code_;
  std::string end_reason_;
  std::vector<std::string> pongs_;
};

}  // namespace zorvane::test
