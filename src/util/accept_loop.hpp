#pragma once

// Taking connections from listeners with blocking-free calls on a thread of their own, for the
// servers that run no event loop (the proxies the Python module runs, the nested environment
// relay). A failure that says nothing about the listener itself pauses and accepts again; any
// other ends the loop. The same list of transient failures serves the event loop's listeners
// (async/accept.hpp).

#include "util/fd.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace zorvane::util {

// The one list of accept(2) failures that are transient: out of descriptors, buffers or memory;
// a connection reset, or its network gone, before it was taken (Linux passes the new
// connection's pending error on); an interrupted call; nothing waiting.
bool is_transient_accept_errno(int error);

// How long a listener rests after a transient failure before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// How long one wait for a connection lasts before the loop looks at its stop flag again.
inline constexpr std::chrono::milliseconds kAcceptPoll{20};

struct AcceptLoop {
  // Non-blocking listening sockets; a negative entry is skipped.
  std::vector<int> listeners;
  // Set by the owner to end the loop (seen within kAcceptPoll).
  const std::atomic<bool>* stop = nullptr;
  // Each connection, blocking and close-on-exec; starts its work and returns soon.
  std::function<void(UniqueFd)> serve;
  // Told each transient failure other than "nothing waiting" before the pause; may be empty.
  std::function<void(int error)> notice;
  // Asked before each accept, on the loop's thread: the owner's housekeeping (such as ending
  // connections past their deadline), then whether one more connection may be taken now. When not,
  // the connections wait in the listeners' queues and the loop asks again within kAcceptPoll. May
  // be empty (always room).
  std::function<bool()> room;
};

// Accepts until `stop` is set (returns 0) or a failure that is not transient (returns its error
// number).
int run_accept_loop(const AcceptLoop& loop);

}  // namespace zorvane::util
