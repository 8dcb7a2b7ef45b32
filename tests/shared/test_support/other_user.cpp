/*
 * Runs code as another user in a forked child and passes its text result back through a pipe. The
 * child switches identity, runs the body and writes what it returned. The parent reads until end
 * of file or a 60 s deadline, and any abnormal exit becomes an exception. exchange_as uses this to
 * make one loopback TCP request as that user.
 */
#include "test_support/other_user.hpp"

#include "util/fd.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zorvane::test {

bool can_act_as_other_user() { return ::geteuid() == 0; }

std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  auto [read_end, write_end] = util::make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    read_end.reset();
    // Groups and the gid are changed first, while the child still has root, because after
    // setresuid they could not be changed. Exit code 2 means the switch failed; 3 means the body
    // threw.
    if (uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    try {
      util::write_all(write_end.get(), body());
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  // Closing the parent's copy of the write end lets read return 0 once the child exits; otherwise
  // the pipe never reaches end of file.
  write_end.reset();
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{read_end.get(), POLLIN, 0};
    // A passed deadline, or a poll that times out or fails, kills the child; waitpid then sees a
    // signal, and the call throws.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char piece[4096];
    const ssize_t got = ::read(read_end.get(), piece, sizeof piece);
    if (got <= 0) break;
    out.append(piece, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the process as user " + std::to_string(uid) + " failed");
  }
  return out;
}

std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& request) {
  return as_user(uid, [port, &request]() -> std::string {
    const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any connect failure, not only a refused connection, gives this marker text.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return "<connection refused>";
    }
    const timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A server that closes at once may reset the connection while the request goes out.
    for (std::string_view rest = request; !rest.empty();) {
      // MSG_NOSIGNAL keeps a reset connection from killing the child with SIGPIPE. A failed send
      // stops sending but still reads whatever answer arrived.
      const ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string answer;
    char piece[4096];
    // Stops at the blank line that ends the header, so body bytes past that chunk are not waited
    // for; each recv waits 20 s at most.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd.get(), piece, sizeof piece, 0);
      if (got <= 0) break;
      answer.append(piece, static_cast<std::size_t>(got));
    }
    return answer;
  });
}

}  // namespace zorvane::test
