/*
 * Runs the replacement daemon's side of the handoff as a fixed sequence of line exchanges over one
 * Unix stream connection. receive connects, sends the token, reads and validates the manifest,
 * answers "validated" and takes the descriptors. The report and wait functions then carry the
 * remaining steps on the descriptor held in ReceivedHandoff::connection. Each must follow the
 * previous one, since the source daemon expects these lines in exactly this order.
 */
#include "daemon/handoff/replacement.hpp"

#include "daemon/handoff/descriptor_passing.hpp"
#include "util/error.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace zorvane::daemon::handoff {

namespace {

Connection connect_to(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs one byte left for the terminating zero, which the zero-initialised address
  // already supplies.
  if (path.native().size() >= sizeof address.sun_path) {
    throw util::IoError(util::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) throw util::IoError::last_os_error();
  // connect is retried only when a signal interrupted it; any other failure ends the handoff.
  while (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) throw util::IoError::last_os_error();
  }
  return connection;
}

}  // namespace

ReceivedHandoff receive(const std::filesystem::path& socket_path, const std::string& token) {
  ReceivedHandoff received;
  received.connection = connect_to(socket_path);
  const int fd = received.connection.get();
  set_io_timeouts(fd);
  write_line(fd, token);
  received.manifest = parse_manifest(read_line(fd));
  validate_manifest(received.manifest);
  write_line(fd, "validated");
  // The count comes from the manifest validate_manifest has just accepted, so no more than
  // kMaxHandoffTerminals descriptors are ever expected.
  received.fds = receive_rights(fd, received.manifest.terminals.size());
  return received;
}

void report_restored(int connection) { write_line(connection, "restored"); }

void wait_socket_released(int connection) {
  expect_line(connection, "socket_released", "source daemon did not release its public socket");
}

void report_ready(int connection, std::uint32_t pid, std::string_view daemon_id) {
  // Keys in alphabetical order, as the ready line is written.
  json::Writer writer(json::Writer::Layout::Compact);
  writer.begin_object();
  writer.key("daemon_id");
  writer.string(daemon_id);
  writer.key("pid");
  writer.unsigned_integer(pid);
  writer.key("state");
  writer.string("ready");
  writer.end_object();
  write_line(connection, writer.take());
}

void wait_commit(int connection) { expect_line(connection, "committed", "source daemon did not commit replacement"); }

void report_owned(int connection) { write_line(connection, "owned"); }

}  // namespace zorvane::daemon::handoff
