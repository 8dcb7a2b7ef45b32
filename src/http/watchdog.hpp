#pragma once

// A connection's one timer for the bounds on its waits. It keeps two watches: the connection's
// own socket (the client's), and a socket its handler opened to another server (a forwarded
// request's). A watch holds a socket and a time; when the time passes while the watch is set, the
// socket is closed, so the read or write waiting on it fails, and the watch remembers that it
// expired.
//
// Setting, moving or clearing a watch stores a time and nothing more: the timer is armed again only
// when it would wake too late for the time just set, and when it wakes early (the watches moved on
// meanwhile) it sleeps until the earliest time now set. A request that ends within its bounds costs
// no timer operation, where a deadline per read or write (Beast's tcp_stream expiry) arms a timer
// before each and cancels it after, a hand-over to the loop each time.
//
// Used on one strand only, the executor it is built with; the sockets must outlive their watch
// (clear it, or destroy the watchdog, first).

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace zorvane::http {

namespace asio = boost::asio;

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Watch { client, upstream };

  explicit Watchdog(const asio::any_io_executor& strand);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // Closes `socket` once `due` has passed, unless the watch is set again or cleared before.
  void set(Watch watch, asio::ip::tcp::socket& socket, Clock::time_point due);
  void set_after(Watch watch, asio::ip::tcp::socket& socket, Clock::duration limit) {
    set(watch, socket, Clock::now() + limit);
  }
  // Nothing to close for this watch; what it remembers of an expiry is kept.
  void clear(Watch watch);
  // Whether the watch's time passed and closed its socket since it was last set.
  bool expired(Watch watch) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::http
