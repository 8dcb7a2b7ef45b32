/*
 * Passes PTY master descriptors over a Unix stream socket as one SCM_RIGHTS control message
 * carried by a single data byte. send_descriptors builds a control buffer sized for the list and
 * retries sendmsg when interrupted. receive_rights sizes its buffer for exactly the expected count
 * and takes ownership of every descriptor that arrived before checking anything. It then rejects a
 * truncated, missing or miscounted set, and the owned descriptors close as the error unwinds.
 */
#include "daemon/handoff/descriptor_passing.hpp"

#include "util/error.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zorvane::daemon::handoff {

namespace {

// Every descriptor a control message carries, owned, so that none leaks on a failure.
std::vector<util::UniqueFd> take_rights(msghdr& message) {
  std::vector<util::UniqueFd> fds;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload length is the header's length minus the bare header length: a cmsg_len of
    // CMSG_LEN(2 * sizeof(int)) gives 2 descriptors.
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      // CMSG_DATA need not be aligned for int, so each descriptor is copied out byte-wise instead
      // of being read through an int pointer.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return fds;
}

[[noreturn]] void invalid(const std::string& message) { throw util::IoError(util::IoErrorKind::InvalidData, message); }

}  // namespace

void send_descriptors(int socket, std::span<const int> fds) {
  if (fds.empty()) return;
  // Ancillary data on a stream socket needs at least one byte of ordinary data to travel with.
  char data = 'F';
  iovec io{&data, 1};
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)), 0);
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  for (;;) {
    // With MSG_NOSIGNAL a closed peer makes sendmsg fail with EPIPE instead of raising SIGPIPE.
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return;
    if (errno != EINTR) throw util::IoError::last_os_error();
  }
}

std::vector<util::UniqueFd> receive_rights(int socket, std::size_t count) {
  if (count == 0) return {};
  char data = 0;
  iovec io{&data, 1};
  // Room for exactly `count` descriptors; if the peer sends more, the kernel sets MSG_CTRUNC.
  std::vector<char> control(CMSG_SPACE(count * sizeof(int)), 0);
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // Close-on-exec from the start: the daemon starts processes on other threads meanwhile.
  while (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) < 0) {
    if (errno != EINTR) throw util::IoError::last_os_error();
  }
  const cmsghdr* first = CMSG_FIRSTHDR(&message);
  const bool has_rights = first != nullptr && first->cmsg_len >= CMSG_LEN(0) && first->cmsg_level == SOL_SOCKET &&
                          first->cmsg_type == SCM_RIGHTS;
  // Taken before the checks below, so a throw from invalid() closes whatever did arrive.
  std::vector<util::UniqueFd> fds = take_rights(message);
  if ((message.msg_flags & MSG_CTRUNC) != 0) invalid("descriptor message was truncated");
  if (!has_rights) invalid("descriptor message is missing SCM_RIGHTS");
  if (fds.size() != count) invalid("expected " + std::to_string(count) + " terminal descriptors");
  return fds;
}

}  // namespace zorvane::daemon::handoff
