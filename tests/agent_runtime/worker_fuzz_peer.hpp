#pragma once

// A worker's side of one connection for the client fuzz programs: a socket pair whose far end a
// thread serves (reads what the client writes until it stops, and writes the given bytes in small
// pieces, then closes), so the client reads them as a worker would send them.

#include "agent_runtime/worker/client.hpp"
#include "async/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace zorvane::agent_runtime::worker::test {

class FuzzWorkerPeer {
 public:
  // Writes `bytes` `piece` at a time, after the first line the client sends when `after_request`.
  FuzzWorkerPeer(boost::asio::io_context& io, std::string bytes, std::size_t piece, bool after_request)
      : bytes_(std::move(bytes)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer_ = fds[0];
    client_socket_.emplace(io, boost::asio::local::stream_protocol(), fds[1]);
    writer_ = std::thread([this, piece, after_request] {
      if (after_request) {
        while (heard_.find('\n') == std::string::npos && hear()) {
        }
      }
      for (std::size_t at = 0; at < bytes_.size();) {
        const ssize_t n = ::send(peer_, bytes_.data() + at, std::min(piece, bytes_.size() - at), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(peer_, SHUT_WR);
      while (hear()) {
      }
    });
  }
  ~FuzzWorkerPeer() {
    if (writer_.joinable()) writer_.join();
    ::close(peer_);
  }
  FuzzWorkerPeer(const FuzzWorkerPeer&) = delete;
  FuzzWorkerPeer& operator=(const FuzzWorkerPeer&) = delete;

  WorkerClient client() { return WorkerClient::adopt(std::move(*client_socket_)); }
  // Waits for the peer's end (the client must have closed its socket) and returns what the client
  // wrote.
  const std::string& join() {
    writer_.join();
    return heard_;
  }

 private:
  bool hear() {
    char buffer[4096];
    const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    heard_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string bytes_;
  std::string heard_;
  int peer_ = -1;
  std::optional<WorkerClient::Socket> client_socket_;
  std::thread writer_;
};

// Runs the coroutine `read(client)` to its end on a client of a peer that sends `bytes` as the
// constructor says; what the client wrote.
template <class Read>
std::string read_from_peer(std::string bytes, std::size_t piece, bool after_request, Read read) {
  boost::asio::io_context io;
  FuzzWorkerPeer peer(io, std::move(bytes), piece, after_request);
  boost::asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        WorkerClient client = peer.client();
        co_await read(client);
      },
      boost::asio::detached);
  io.run();
  return peer.join();
}

}  // namespace zorvane::agent_runtime::worker::test
