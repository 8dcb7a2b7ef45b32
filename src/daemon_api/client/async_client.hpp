#pragma once

#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/daemon_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <string_view>

namespace zorvane::daemon_api::client {

// How long an exchange waits for its answer unless told otherwise: longer than the slowest answer
// the daemon gives by itself (an agent launch waits up to 35 s for its worker).
inline constexpr std::chrono::seconds kAnswerLimit{60};

class AsyncDaemonClient;

// A connection taken over by AsyncDaemonClient::attach_terminal: it now carries the terminal
// stream (read it with a protocol::FrameReader; nothing of it was read past the attach answer).
struct AsyncTerminalConnection {
  boost::asio::local::stream_protocol::socket stream;
  protocol::RuntimeDescriptor runtime;
  // As the caller asked for it; the answer's own flag is not used.
  bool read_only = false;
  bool replay_reset = false;
};

// The daemon client for code running on an Asio executor: the same handshake, exchange and
// answer checks as DaemonClient, with the waits as coroutines. Requests go one at a time.
class AsyncDaemonClient {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // As DaemonClient::connect, without blocking the executor's thread: the connect waits on a
  // timer while the daemon's backlog is full (2 s at most).
  static boost::asio::awaitable<AsyncDaemonClient> connect(const paths::DaemonPaths& paths);
  static boost::asio::awaitable<AsyncDaemonClient> connect_stream(Socket socket, protocol::Hello hello, bool scoped);

  // As DaemonClient::exchange, the answer awaited for `limit` at most: "timed out waiting for the
  // daemon to answer" then, and the connection is closed (a late answer would be read as the next
  // one's). After any failure the client is closed and every exchange fails with "daemon closed
  // the connection".
  boost::asio::awaitable<protocol::ResponseBody> exchange(protocol::RequestBody body,
                                                          std::chrono::steady_clock::duration limit = kAnswerLimit);

  // As DaemonClient::request, the answer awaited for `limit` at most (as exchange); a caller that
  // words a wrong kind of answer its own way passes `invalid`.
  template <protocol::RequestKind R>
  boost::asio::awaitable<typename R::Answer> request(R params, std::chrono::steady_clock::duration limit = kAnswerLimit,
                                                     std::string_view invalid = R::kInvalidAnswer) {
    co_return expect_answer<R>(co_await exchange(std::move(params), limit), invalid);
  }

  // As DaemonClient::attach_terminal: consumes the client; a scoped client sends nothing and
  // fails with "terminal attachment is not available through the agent control capability".
  // The attach answer is awaited for kAnswerLimit; the stream after it has no time limit.
  boost::asio::awaitable<AsyncTerminalConnection> attach_terminal(protocol::AttachTerminalRequest request) &&;

  const protocol::Welcome& welcome() const { return welcome_; }
  bool scoped() const { return scoped_; }
  Socket& socket() { return socket_; }

 private:
  AsyncDaemonClient(Socket socket, bool scoped) : socket_(std::move(socket)), scoped_(scoped) {}

  Socket socket_;
  protocol::Welcome welcome_;
  bool scoped_ = false;
};

}  // namespace zorvane::daemon_api::client
