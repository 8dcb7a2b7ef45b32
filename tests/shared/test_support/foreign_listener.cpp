/*
 * Starts a child process that becomes user nobody and listens on a Unix socket at the given path,
 * so the socket file belongs to another user. For each connection it counts the bytes received
 * until the client closes, and writes that total as eight bytes to a pipe. The constructor returns
 * only after the child signals that it listens. next_count reads one total at a time, and the
 * destructor kills and reaps the child.
 */
#include "test_support/foreign_listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zorvane::test {

ForeignListener::ForeignListener(const std::filesystem::path& path) {
  int ready[2];
  int counts[2];
  // ready carries one byte once the child listens; counts carries one std::uint64_t total per
  // finished connection.
  if (::pipe(ready) != 0 || ::pipe(counts) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(counts[0]);
    // Identity is dropped before the socket is made, so the socket file is created by nobody. The
    // group is set first, while the process may still change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut short, and the last byte stays the zero from
    // value-initialisation.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::listen(listener, 8) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) ::_exit(5);
      std::uint64_t total = 0;
      char buffer[4096];
      // Reads until EOF or an error, then the total is reported even when the client sent nothing.
      for (ssize_t got; (got = ::read(client, buffer, sizeof buffer)) > 0;) total += static_cast<std::uint64_t>(got);
      ::close(client);
      (void)!::write(counts[1], &total, sizeof total);
    }
  }
  ::close(ready[1]);
  ::close(counts[1]);
  counts_.reset(counts[0]);
  char byte = 0;
  // A child that exits early closes its end of the pipe. The parent already closed its own copy of
  // the write end, so read returns 0 and the constructor throws.
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!listening) throw std::runtime_error("the foreign listener did not start");
}

ForeignListener::~ForeignListener() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::int64_t ForeignListener::next_count() {
  pollfd ready{counts_.get(), POLLIN, 0};
  // Waits 30000 ms for the next total; a timeout or poll error gives -1.
  if (::poll(&ready, 1, 30000) != 1) return -1;
  std::uint64_t total = 0;
  // The child writes each total in one eight-byte write; a shorter read gives -1.
  if (::read(counts_.get(), &total, sizeof total) != sizeof total) return -1;
  return static_cast<std::int64_t>(total);
}

}  // namespace zorvane::test
