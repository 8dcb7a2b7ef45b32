#pragma once

// A TCP listener on 127.0.0.1 whose connections are each forwarded, byte for byte, to one Unix
// socket: how a capability proxy, which speaks TCP, reaches an environment a sandboxed agent serves
// on a Unix socket. The socket is always reached through a short alias link of its directory.
// A client whose socket belongs to another user of the machine is closed unread (one line on
// standard error).
//
// Threads: one accept thread per relay and, per forwarded connection, a thread for each
// direction; none touches anything but its own descriptors and the stop flag.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zorvane::unix_http_relay {

class UnixHttpRelay {
 public:
  struct Running;

  // Checks that `socket` is a Unix socket, without following a link at its last component, makes
  // the alias (label "env") and listens on `port` (0: one the system picks). Throws util::Error:
  //   "nested environment socket {} is unavailable: {}"
  //   "nested environment endpoint is not a Unix socket: {}"
  //   "nested environment socket has no parent directory", "nested environment socket has no file name"
  //   the alias's "failed to create short Unix socket alias {}: {}"
  //   "failed to bind nested environment relay: {}", "failed to configure nested environment relay: {}",
  //   "failed to inspect nested environment relay: {}", "failed to start nested environment relay: {}"
  static UnixHttpRelay start(const std::filesystem::path& socket, std::uint16_t port = 0);

  explicit UnixHttpRelay(std::unique_ptr<Running> running);
  UnixHttpRelay(UnixHttpRelay&&) noexcept;
  UnixHttpRelay& operator=(UnixHttpRelay&&) noexcept;
  // Stops, then removes the alias link; the socket and its directory stay.
  ~UnixHttpRelay();

  std::uint16_t port() const;
  const std::filesystem::path& alias() const;

  // Stops accepting and waits for the accept thread. Forwarded connections go on until one side
  // closes. Later calls return at once.
  void stop();

 private:
  std::unique_ptr<Running> running_;
};

}  // namespace zorvane::unix_http_relay
