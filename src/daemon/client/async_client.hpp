#pragma once

#include "daemon/client/answers.hpp"
#include "daemon/client/daemon_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string_view>
#include <vector>

namespace zorvane::daemon::client {

// The daemon client for code running on an Asio executor: the same handshake, exchange and
// answer checks as DaemonClient, with the waits as coroutines.
class AsyncDaemonClient {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // As DaemonClient::connect, without blocking the executor's thread: the connect waits on a
  // timer while the daemon's backlog is full (2 s at most).
  static boost::asio::awaitable<AsyncDaemonClient> connect(const paths::DaemonPaths& paths);
  static boost::asio::awaitable<AsyncDaemonClient> connect_stream(Socket socket, protocol::Hello hello, bool scoped);

  boost::asio::awaitable<protocol::ResponseBody> exchange(protocol::RequestBody body);

  // As DaemonClient::request.
  template <protocol::RequestKind R>
  boost::asio::awaitable<typename R::Answer> request(R params, std::string_view invalid_text) {
    co_return expect_answer<typename R::Answer>(co_await exchange(std::move(params)), invalid_text);
  }

  boost::asio::awaitable<protocol::StatusResponse> status();
  boost::asio::awaitable<std::vector<protocol::RuntimeDescriptor>> list_runtimes();

  const protocol::Welcome& welcome() const { return welcome_; }
  bool scoped() const { return scoped_; }
  Socket& socket() { return socket_; }

 private:
  AsyncDaemonClient(Socket socket, bool scoped) : socket_(std::move(socket)), scoped_(scoped) {}

  Socket socket_;
  protocol::Welcome welcome_;
  bool scoped_ = false;
};

}  // namespace zorvane::daemon::client
