#pragma once

// Idle keep-alive connections to child servers on 127.0.0.1, kept by port so that the next
// forwarded request skips the connect (a new connection per request doubled a small request's
// time). A connection is kept only by the port it was opened to, never lent to another port; at
// most kPerPort per port and kIdleLimit in all (a connection beyond either is closed), each for
// kIdleFor at most (a dev server drops idle connections on its own after a few seconds).
//
// Thread-safe: one lock, held by each verb for its whole change and never across a wait. Taking
// a connection checks, without waiting, that its peer has not closed it or sent anything since.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace zorvane::app::forwarding {

class UpstreamPool {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kPerPort = 16;
  static constexpr std::size_t kIdleLimit = 256;
  static constexpr std::chrono::seconds kIdleFor{4};

  // The connection to `port` kept last, if one is kept and still open and quiet; the ones found
  // closed, talking or kept too long are closed on the way.
  std::optional<Socket> take(std::uint16_t port);
  // Keeps an open connection to `port`, whose last answer was read to its end, for the next
  // request (or closes it when the port or the pool is full).
  void give_back(std::uint16_t port, Socket socket);
  // Closes every connection kept for `port`: its preview or run went away.
  void forget(std::uint16_t port);
  // How many are kept for `port`.
  std::size_t idle(std::uint16_t port) const;

 private:
  struct Kept {
    Socket socket;
    Clock::time_point since;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::deque<Kept>> idle_;  // guarded; newest last
  std::size_t count_ = 0;                                     // guarded
};

}  // namespace zorvane::app::forwarding
