/*
 * Runs run_accept_loop on its own thread over real loopback listeners and checks what it hands to
 * serve and what it returns. The first test connects once to each of two listeners and waits until
 * serve has stored both connections under a mutex it shares with the test. It then checks their
 * descriptor flags, sets the stop flag and joins. The second test passes a socket that was never
 * bound and expects the loop to end with the accept error.
 */
#include "test_support/eventually.hpp"
#include "util/accept_loop.hpp"
#include "util/fd.hpp"
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvane::util {
namespace {

// A non-blocking loopback listener and its port.
UniqueFd listening(std::uint16_t& port) {
  // The address is zeroed except for family and loopback, so port 0 lets the kernel pick a free
  // port, which getsockname reads back; size serves as both the input and the output length.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  port = ntohs(address.sin_port);
  return fd;
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect succeeds once the kernel queues the connection in the listener's backlog,
  // before the loop accepts it.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(AcceptLoop, ServesEachListenersConnectionsBlockingUntilStopped) {
  std::uint16_t first_port = 0;
  std::uint16_t second_port = 0;
  const UniqueFd first = listening(first_port);
  const UniqueFd second = listening(second_port);
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<UniqueFd> served;
  std::optional<int> ended;
  Thread loop = Thread::start("accept-test", 0, [&] {
    // The -1 entry sits between two real listeners, yet the test still expects both connections
    // served and a return of 0.
    const int error = run_accept_loop(
        AcceptLoop{.listeners = {first.get(), -1, second.get()}, .stop = &stop, .serve = [&](UniqueFd connection) {
                     const std::lock_guard held(lock);
                     served.push_back(std::move(connection));
                   }});
    const std::lock_guard held(lock);
    ended = error;
  });
  const UniqueFd a = connect_to(first_port);
  const UniqueFd b = connect_to(second_port);
  ASSERT_TRUE(test::eventually([&] {
    const std::lock_guard held(lock);
    return served.size() == 2;
  }));
  {
    const std::lock_guard held(lock);
    for (const UniqueFd& connection : served) {
      // Accepted connections block, whatever the listener's mode, and close on exec.
      EXPECT_EQ(::fcntl(connection.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  // The flag is set only after both connections are served, so the loop must notice it while idle
  // and return, or join keeps waiting.
  stop = true;
  EXPECT_FALSE(loop.join());
  EXPECT_EQ(ended, 0);
}

// Accept on a socket that never called listen fails with EINVAL, which is not transient, so the
// loop returns it and serve never runs.
TEST(AcceptLoop, EndsWithTheFailureOfASocketThatIsNoListener) {
  UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  std::atomic<bool> stop{false};
  const int error = run_accept_loop(
      AcceptLoop{.listeners = {not_listening.get()}, .stop = &stop, .serve = [](UniqueFd) { ADD_FAILURE(); }});
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace zorvane::util
