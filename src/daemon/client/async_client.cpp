/*
 * Connects to the daemon's Unix socket and speaks its request and answer protocol from a
 * coroutine. connect picks the stream target, connects before one shared deadline and hands the
 * socket to connect_stream, whose hello must be answered before any client is given out. Each
 * later call goes through exchange, which pairs one written request with one read response by
 * request id; request then narrows the body to the expected answer kind.
 */
#include "daemon/client/async_client.hpp"

#include "daemon/client/unix_connect_async.hpp"
#include "daemon/protocol/frame_json.hpp"

#include <optional>

namespace zorvane::daemon::client {

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect(const paths::DaemonPaths& paths) {
  StreamTarget target = daemon_stream_target(paths);
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  std::optional<Socket> socket;
  try {
    if (target.scoped) {
      socket.emplace(co_await async_connect_unix(target.socket, deadline));
    } else {
      socket.emplace(co_await async_connect_unix_direct(target.socket, deadline));
      // Only the direct route checks that the socket's peer is the current user, and it does so
      // before any byte is sent.
      require_peer_is_current_user(socket->native_handle());
    }
  } catch (const util::IoError& error) {
    // Only I/O errors are reworded by connect_failure with the target; other errors leave
    // unchanged.
    throw connect_failure(target, error);
  }
  co_return co_await connect_stream(std::move(*socket), std::move(target.hello), target.scoped);
}

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect_stream(Socket socket, protocol::Hello hello,
                                                                            bool scoped) {
  AsyncDaemonClient client(std::move(socket), scoped);
  // The hello is the socket's first request; any answer but the expected one throws the handshake
  // text, so no client exists without a welcome.
  client.welcome_ = co_await client.request(std::move(hello), invalid_answer::kHandshake);
  co_return client;
}

boost::asio::awaitable<protocol::ResponseBody> AsyncDaemonClient::exchange(protocol::RequestBody body) {
  const protocol::Request request{protocol::new_request_id(), std::move(body)};
  std::optional<protocol::Response> response;
  try {
    co_await protocol::async_write_json(socket_, request);
    response = co_await protocol::async_read_json<protocol::Response>(socket_);
  } catch (const protocol::ProtocolError& error) {
    throw util::Error(error.what());
  }
  // An empty read means the daemon closed the stream before answering.
  if (!response) {
    throw util::Error("daemon closed the connection");
  }
  // Each exchange writes one request and reads exactly one response, so a response with another id
  // is refused rather than taken as this request's answer.
  if (response->request_id != request.request_id) {
    throw util::Error("daemon response identity mismatch");
  }
  co_return std::move(response->body);
}

boost::asio::awaitable<protocol::StatusResponse> AsyncDaemonClient::status() {
  co_return co_await request(protocol::method::Status{}, invalid_answer::kStatus);
}

boost::asio::awaitable<std::vector<protocol::RuntimeDescriptor>> AsyncDaemonClient::list_runtimes() {
  co_return (co_await request(protocol::method::ListRuntimes{}, invalid_answer::kCatalog)).runtimes;
}

}  // namespace zorvane::daemon::client
