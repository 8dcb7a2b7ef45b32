#pragma once

// A TCP listener on 127.0.0.1 whose connections are each forwarded, byte for byte, to one Unix
// socket: how a capability proxy, which speaks TCP, reaches an environment a sandboxed agent serves
// on a Unix socket. The socket sits in a folder the agent controls, so the relay pins the socket
// file it was set up for and reaches nothing else: a link or another socket put in its place later
// gets no connection.
// A client whose socket belongs to another user of the machine is closed unread (one line on
// standard error).
//
// Threads: one accept thread per relay and, per forwarded connection, a thread for each
// direction; none touches anything but its own descriptors, the pinned socket and the stop flag.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zorvane::agent_control::relay {

class TcpToUnixRelay {
 public:
  struct Running;

  // Opens the folder of `socket` from `root` (which it must lie in) without following a link at
  // any component below `root`, pins the socket file there (a link at its name is no socket) and
  // listens. Every later connection is refused, with a line on stderr, once the name no longer
  // holds the pinned socket. Listens on `port` (0: one the system picks). Throws util::Error:
  //   "nested environment socket {} is unavailable: {}"
  //   "nested environment endpoint is not a Unix socket: {}"
  //   "nested environment socket has no parent directory", "nested environment socket has no file name"
  //   "failed to bind nested environment relay: {}", "failed to configure nested environment relay: {}",
  //   "failed to inspect nested environment relay: {}", "failed to start nested environment relay: {}"
  static TcpToUnixRelay start(const std::filesystem::path& root, const std::filesystem::path& socket,
                              std::uint16_t port = 0);

  explicit TcpToUnixRelay(std::unique_ptr<Running> running);
  TcpToUnixRelay(TcpToUnixRelay&&) noexcept;
  TcpToUnixRelay& operator=(TcpToUnixRelay&&) noexcept;
  // Stops; the socket and its directory stay.
  ~TcpToUnixRelay();

  std::uint16_t port() const;

  // Stops accepting and waits for the accept thread. Forwarded connections go on until one side
  // closes. Later calls return at once.
  void stop();

 private:
  std::unique_ptr<Running> running_;
};

}  // namespace zorvane::agent_control::relay
