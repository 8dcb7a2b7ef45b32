#include "util/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace zorvane::util {

bool is_transient_accept_errno(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int run_accept_loop(const AcceptLoop& loop) {
  std::vector<pollfd> waiting;
  for (const int listener : loop.listeners) {
    if (listener >= 0) waiting.push_back(pollfd{listener, POLLIN, 0});
  }
  const auto has_room = [&] { return !loop.room || loop.room(); };
  while (!loop.stop->load()) {
    if (!has_room()) {
      // Full: a poll would return at once for a waiting connection, so the loop rests instead.
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    // Wakes for the next connection at once, and for the stop flag within one poll.
    (void)::poll(waiting.data(), waiting.size(), static_cast<int>(kAcceptPoll.count()));
    for (const pollfd& listener : waiting) {
      if (loop.stop->load()) return 0;
      if (!has_room()) break;
      // Accepted connections block whatever the listener's mode.
      UniqueFd connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) {
        loop.serve(std::move(connection));
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      if (!is_transient_accept_errno(error)) return error;
      if (loop.notice) loop.notice(error);
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
  return 0;
}

}  // namespace zorvane::util
