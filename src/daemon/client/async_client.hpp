#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/client/daemon_client.hpp"

namespace zorvane::daemon::client {

// The daemon client for code running on an Asio executor: the same handshake, exchange and
// answer checks as DaemonClient, with the waits for answers as coroutines. Other requests go
// through exchange and expect_answer (answers.hpp).
class AsyncDaemonClient {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // As DaemonClient::connect. The socket connect itself is done in place: a Unix connect returns
  // at once unless the daemon's backlog is full, and is bounded by 2 s then.
  static boost::asio::awaitable<AsyncDaemonClient> connect(const paths::DaemonPaths& paths);
  static boost::asio::awaitable<AsyncDaemonClient> connect_stream(Socket socket, protocol::Hello hello, bool scoped);

  boost::asio::awaitable<protocol::ResponseBody> exchange(protocol::RequestBody body);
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
