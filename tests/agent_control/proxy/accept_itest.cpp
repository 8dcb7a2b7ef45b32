#include "daemon_api/protocol/frame_json.hpp"
#include "proxy_fixture.hpp"
#include "test_support/eventually.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

using ProxyAcceptTest = ProxyFixture;

// Standard error into a pipe the test reads without opening anything, until destroyed.
class CapturedStderr {
 public:
  CapturedStderr() : saved_(::dup(STDERR_FILENO)) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = util::UniqueFd(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }

  const std::string& text() {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(read_end_.get(), buffer, sizeof buffer)) > 0)
      text_.append(buffer, static_cast<std::size_t>(got));
    return text_;
  }

 private:
  util::UniqueFd saved_;
  util::UniqueFd read_end_;
  std::string text_;
};

// Out of descriptors, the accept thread says why in a line and goes on: the client that came
// meanwhile is served once descriptors are free again.
TEST_F(ProxyAcceptTest, APassingAcceptFailureIsLoggedAndTheLoopGoesOn) {
  start();
  util::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(client.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket = proxy->socket_file().native();
  ASSERT_LT(socket.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket.c_str(), socket.size());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  bool logged = false;
  {
    CapturedStderr captured;
    // From here no descriptor can be made in this process, the proxy's accepted ones included.
    limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    logged = eventually(
        [&] { return captured.text().find("failed to accept agent control socket client: ") != std::string::npos; },
        30s);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_NE(captured.text().find("(os error 24)"), std::string::npos) << captured.text();
  }
  EXPECT_TRUE(logged);

  protocol::Hello hello = protocol::Hello::current("accept-test", "9.9");
  hello.auth_token = token();
  timeval wait{30, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  protocol::write_json(client.get(), protocol::Request{"hello-1", hello});
  const std::optional<protocol::Response> welcome = protocol::read_json<protocol::Response>(client.get());
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->kind(), "welcome");
}

// The threads of this process, as the system counts them.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Whether the peer has closed the connection (read without waiting).
bool closed_by_peer(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Clients that connect and never say hello hold a thread each only up to the cap and only until
// their hello time is over; the next client with a hello is served as before.
TEST_F(ProxyAcceptTest, SilentClientsHoldNoMoreThreadsThanTheCapAndNoLongerThanTheHelloTime) {
  agent_control::proxy::AgentControlConfig bounded = config();
  bounded.most_clients = 4;
  bounded.hello_time = 500ms;
  proxy.reset();
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(bounded));
  const std::size_t before = thread_count();
  std::vector<RawConnection> silent;
  for (int i = 0; i < 24; ++i) silent.emplace_back(proxy->socket_file());
  std::size_t most = before;
  std::vector<bool> closed(silent.size(), false);
  const bool all_closed = eventually(
      [&] {
        most = std::max(most, thread_count());
        for (std::size_t i = 0; i < silent.size(); ++i) closed[i] = closed[i] || closed_by_peer(silent[i].fd());
        return std::all_of(closed.begin(), closed.end(), [](bool is) { return is; });
      },
      60s);
  EXPECT_TRUE(all_closed) << std::count(closed.begin(), closed.end(), true) << " of " << closed.size() << " closed";
  // A thread per client would be 24 more.
  EXPECT_LE(most, before + bounded.most_clients + 1);
  RawConnection greeted = welcomed_client();
}

}  // namespace
}  // namespace zorvane::test
