#include "daemon/client/async_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/client/answers.hpp"
#include "daemon/protocol/frame_json.hpp"

namespace zorvane::daemon::client {

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect(const paths::DaemonPaths& paths) {
  OpenedStream opened = open_daemon_stream(paths);
  Socket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code error;
  socket.assign(boost::asio::local::stream_protocol(), opened.stream.get(), error);
  if (error) {
    throw util::Error(std::string("failed to connect to daemon: ") + error.message());
  }
  opened.stream.release();
  co_return co_await connect_stream(std::move(socket), std::move(opened.hello), opened.scoped);
}

boost::asio::awaitable<AsyncDaemonClient> AsyncDaemonClient::connect_stream(Socket socket, protocol::Hello hello,
                                                                            bool scoped) {
  AsyncDaemonClient client(std::move(socket), scoped);
  client.welcome_ =
      expect_answer<protocol::Welcome>(co_await client.exchange(std::move(hello)), invalid_answer::kHandshake);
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
  if (!response) {
    throw util::Error("daemon closed the connection");
  }
  if (response->request_id != request.request_id) {
    throw util::Error("daemon response identity mismatch");
  }
  co_return std::move(response->body);
}

boost::asio::awaitable<protocol::StatusResponse> AsyncDaemonClient::status() {
  co_return expect_answer<protocol::StatusResponse>(co_await exchange(protocol::method::Status{}),
                                                    invalid_answer::kStatus);
}

boost::asio::awaitable<std::vector<protocol::RuntimeDescriptor>> AsyncDaemonClient::list_runtimes() {
  co_return expect_answer<protocol::ListRuntimesResponse>(co_await exchange(protocol::method::ListRuntimes{}),
                                                          invalid_answer::kCatalog)
      .runtimes;
}

}  // namespace zorvane::daemon::client
