/*
 * Keeps idle connections to child servers in one deque per port, newest at the back, with a count
 * across all ports. take pops from the back and closes, on the way, each connection that is too
 * old or no longer quiet; give_back pushes while both limits allow; forget drains a whole port.
 * Each verb changes the map and the count under the mutex, but closes discarded sockets only after
 * releasing it.
 */
#include "app/forwarding/upstream_pool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace zorvane::app::forwarding {

namespace {

// Whether the peer may still take a request: it has neither closed its side nor sent anything
// unasked (which would be read as the next answer's start). Does not wait.
bool quiet_and_open(UpstreamPool::Socket& socket) {
  char byte = 0;
  // A peek that neither waits nor consumes: 0 means the peer closed its side and a positive count
  // means unasked bytes are waiting, so only "would block" counts as open and quiet; any other
  // error rejects the socket too.
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void close_quietly(UpstreamPool::Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(UpstreamPool::Socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

std::optional<UpstreamPool::Socket> UpstreamPool::take(std::uint16_t port) {
  // Rejected connections are gathered here so that their shutdown and close run after the lock is
  // released.
  std::vector<Kept> stale;
  std::optional<Socket> found;
  {
    std::lock_guard lock(mutex_);
    auto kept = idle_.find(port);
    if (kept == idle_.end()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    std::deque<Kept>& list = kept->second;
    // Newest first, stopping at the first usable one, so older entries stay kept: with [a, b, c]
    // where c is too old and b is good, c is closed, b is returned and a remains.
    while (!list.empty() && !found) {
      Kept last = std::move(list.back());
      list.pop_back();
      // The count drops for every popped connection, whether it is returned or closed.
      --count_;
      if (now - last.since <= kIdleFor && quiet_and_open(last.socket)) {
        found.emplace(std::move(last.socket));
      } else {
        stale.push_back(std::move(last));
      }
    }
    // An emptied port is removed so that the map holds no empty lists.
    if (list.empty()) idle_.erase(kept);
  }
  for (Kept& gone : stale) close_quietly(gone.socket);
  return found;
}

void UpstreamPool::give_back(std::uint16_t port, Socket socket) {
  {
    std::lock_guard lock(mutex_);
    std::deque<Kept>& list = idle_[port];
    // Either limit refuses: a port already holding 16 closes the socket even when the pool holds
    // far fewer than 256 in all.
    if (list.size() < kPerPort && count_ < kIdleLimit) {
      list.push_back(Kept{std::move(socket), Clock::now()});
      ++count_;
      return;
    }
    // idle_[port] may have just created this entry; erasing it when empty undoes that.
    if (list.empty()) idle_.erase(port);
  }
  close_quietly(socket);
}

void UpstreamPool::forget(std::uint16_t port) {
  std::deque<Kept> gone;
  {
    std::lock_guard lock(mutex_);
    auto kept = idle_.find(port);
    if (kept == idle_.end()) return;
    gone = std::move(kept->second);
    count_ -= gone.size();
    idle_.erase(kept);
  }
  for (Kept& each : gone) close_quietly(each.socket);
}

std::size_t UpstreamPool::idle(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto kept = idle_.find(port);
  return kept == idle_.end() ? 0 : kept->second.size();
}

}  // namespace zorvane::app::forwarding
