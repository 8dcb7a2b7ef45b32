#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zorvane::daemon_api::socket {

// The (device, inode) pair of a socket file's own directory entry.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

// The identity of the socket file at the path, not following a symbolic link. Throws
// util::IoError: the lookup's own error (not found, ...) or invalid data "socket path changed type"
// when the entry is not a socket.
SocketIdentity socket_identity(const std::filesystem::path& path);

// A bound listening socket together with the identity of the socket file it created, so that the
// file is removed only while it is still that same file.
class OwnedSocket {
 public:
  using Acceptor = boost::asio::local::stream_protocol::acceptor;

  OwnedSocket(Acceptor listener, std::filesystem::path path, SocketIdentity identity);
  ~OwnedSocket();
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  // Removes the socket file if it is still the one this socket created; a file that is gone or
  // that another socket now owns is left alone and is no failure. Throws util::IoError: invalid
  // data "socket path changed type" when something other than a socket stands at the path (it is
  // left in place), or the removal's error. May be called any number of times.
  void cleanup() const;

  Acceptor& listener() { return listener_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t device() const { return identity_.device; }
  std::uint64_t inode() const { return identity_.inode; }
  SocketIdentity identity() const { return identity_; }

 private:
  Acceptor listener_;
  std::filesystem::path path_;
  SocketIdentity identity_;
};

// Binds a non-blocking listening Unix socket at the path, sets the socket file's mode to 0600 and
// records its identity. Whatever stands at the path makes the bind fail ("Address already in use
// (os error 98)"); the caller decides what to do with stale sockets. Shared, because the server
// hands it to every task that accepts or gives it up. Throws util::IoError.
std::shared_ptr<OwnedSocket> bind_owned_socket(const boost::asio::any_io_executor& executor,
                                               const std::filesystem::path& path);

}  // namespace zorvane::daemon_api::socket
