/*
 * Asynchronous daemon client. connect picks the daemon socket or the agent control socket, and
 * connect_stream sends the hello and keeps the welcome. Every later request passes through
 * exchange, which pairs one request with its answer by id and closes the socket on any failure.
 */
#include "daemon_api/client/async_client.hpp"

#include "async/within.hpp"
#include "daemon_api/client/unix_connect_async.hpp"
#include "daemon_api/protocol/frame_json.hpp"

#include <optional>
#include <string>

namespace zorvane::daemon_api::client {

namespace {

// Throws protocol::ProtocolError.
boost::asio::awaitable<std::optional<protocol::Response>> round_trip(AsyncDaemonClient::Socket& socket,
                                                                     const protocol::Request& request) {
  // Writing and reading in one coroutine lets async::within bound the whole round trip, not just
  // the read.
  co_await protocol::async_write_json(socket, request);
  co_return co_await protocol::async_read_json<protocol::Response>(socket);
}

}  // namespace

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect(const paths::DaemonPaths& paths) {
  StreamTarget target = daemon_stream_target(paths);
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  std::optional<Socket> socket;
  try {
    // The scoped agent control socket skips the peer-user check; its hello carries the token
    // instead.
    if (target.scoped) {
      socket.emplace(co_await async_connect_unix(target.socket, deadline));
    } else {
      socket.emplace(co_await async_connect_unix_direct(target.socket, deadline));
      require_peer_is_current_user(socket->native_handle());
    }
  } catch (const util::IoError& error) {
    throw connect_failure(target, error);
  }
  co_return co_await connect_stream(std::move(*socket), std::move(target.hello), target.scoped);
}

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect_stream(Socket socket, protocol::Hello hello,
                                                                            bool scoped) {
  AsyncDaemonClient client(std::move(socket), scoped);
  // The hello goes through request like any other request, so a wrong or error answer fails the
  // connect.
  client.welcome_ = co_await client.request(std::move(hello));
  co_return client;
}

boost::asio::awaitable<protocol::ResponseBody> AsyncDaemonClient::exchange(protocol::RequestBody body,
                                                                           std::chrono::steady_clock::duration limit) {
  if (!socket_.is_open()) throw util::Error("daemon closed the connection");
  const protocol::Request request{protocol::new_request_id(), std::move(body)};
  // An empty outer value means timed out; an empty inner value means the stream ended cleanly
  // before any answer.
  std::optional<std::optional<protocol::Response>> answered;
  std::string failure;
  try {
    answered = co_await async::within(limit, round_trip(socket_, request));
    if (!answered) failure = "timed out waiting for the daemon to answer";
  } catch (const protocol::ProtocolError& error) {
    failure = error.what();
  }
  // answered stays empty after a timeout or protocol error, so these later checks never overwrite
  // the earlier failure text.
  if (answered && !*answered) failure = "daemon closed the connection";
  if (answered && *answered && (*answered)->request_id != request.request_id) {
    failure = "daemon response identity mismatch";
  }
  if (!failure.empty()) {
    // A late or stray answer would be read as the next request's.
    boost::system::error_code ignored;
    socket_.close(ignored);
    throw util::Error(failure);
  }
  co_return std::move((*answered)->body);
}

boost::asio::awaitable<AsyncTerminalConnection> AsyncDaemonClient::attach_terminal(
    protocol::AttachTerminalRequest request) && {
  // The client is used up whatever happens; a failure closes the connection with it.
  AsyncDaemonClient client = std::move(*this);
  // Checked after the move, so the refused client is destroyed here, closing its socket without
  // sending any request.
  if (client.scoped_) {
    throw util::Error("terminal attachment is not available through the agent control capability");
  }
  const bool read_only = request.read_only;
  protocol::AttachTerminalResponse answer = co_await client.request(std::move(request));
  // The socket passes to the connection untouched, leaving the stream's bytes after the attach
  // answer for the caller.
  co_return AsyncTerminalConnection{std::move(client.socket_), std::move(answer.runtime), read_only,
                                    answer.replay_reset};
}

}  // namespace zorvane::daemon_api::client
