#include "agent_control/relay/tcp_to_unix_relay.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/foreign_listener.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvane::agent_control::relay {
namespace {

namespace fs = std::filesystem;
using test::expect_error;

util::UniqueFd connect_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Everything until the peer ends its side.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

TEST(TcpToUnixRelay, ForwardsEachConnectionToTheSocketByteForByte) {
  test::TempDir temp;
  // A directory deep enough that its socket path is too long for a Unix address.
  const fs::path socket = temp / std::string(70, 'd') / std::string(40, 'e') / "env.sock";
  fs::create_directories(socket.parent_path());
  util::UniqueFd listener = test::listen_at(temp / "short.sock");
  fs::rename(temp / "short.sock", socket);
  TcpToUnixRelay relay = TcpToUnixRelay::start(temp.path(), socket);
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      util::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
      const std::string request = read_to_end(connection.get());
      util::write_all(connection.get(), "echo:" + request);
    }
  });
  for (const std::string& body : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(100000, 'x')}) {
    util::UniqueFd client = connect_loopback(relay.port());
    util::write_all(client.get(), body);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), "echo:" + body);
  }
  server.join();
  relay = TcpToUnixRelay::start(temp.path(), socket);  // the first one is dropped
  EXPECT_TRUE(fs::exists(socket)) << "the environment's socket stays";
}

TEST(TcpToUnixRelay, OnlyAUnixSocketItselfInARealFolderOfTheRootIsRelayed) {
  test::TempDir temp;
  const fs::path root = temp / "root";
  fs::create_directories(root);
  fs::create_directories(temp / "outside");
  util::UniqueFd listener = test::listen_at(root / "env.sock");
  util::UniqueFd host_socket = test::listen_at(temp / "outside/daemon.sock");
  fs::create_symlink(root / "env.sock", root / "link.sock");
  fs::create_directory_symlink(temp / "outside", root / "linked");
  test::write_file(root / "file.sock", "");
  const auto unavailable = [](const fs::path& path, const std::string& why) {
    return "nested environment socket " + path.string() + " is unavailable: " + why;
  };
  const std::pair<fs::path, std::string> cases[] = {
      {root / "link.sock", "nested environment endpoint is not a Unix socket: " + (root / "link.sock").string()},
      {root / "file.sock", "nested environment endpoint is not a Unix socket: " + (root / "file.sock").string()},
      {root / "none.sock", unavailable(root / "none.sock", "No such file or directory (os error 2)")},
      {root / "linked/daemon.sock",
       unavailable(root / "linked/daemon.sock", (root / "linked").string() + " is a symbolic link")},
      {temp / "outside/daemon.sock",
       unavailable(temp / "outside/daemon.sock", (temp / "outside").string() + " is outside " + root.string())},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(expect_error<util::Error>([&] { TcpToUnixRelay::start(root, path); }), message) << path;
  }
}

// The attack: the agent serves its environment on a socket, has the relay set up, then puts a link
// to the daemon's socket (or another socket) at the name and connects to the relay's port.
TEST(TcpToUnixRelay, ALinkOrAnotherSocketPutAtTheNameLaterGetsNoConnection) {
  const std::vector<std::string> swaps = {"a link to another socket", "another socket"};
  for (const std::string& swap : swaps) {
    SCOPED_TRACE(swap);
    test::TempDir temp;
    fs::create_directories(temp / "workspace/env");
    fs::create_directories(temp / "host");
    const fs::path socket = temp / "workspace/env/world.sock";
    util::UniqueFd environment = test::listen_at(socket);
    TcpToUnixRelay relay = TcpToUnixRelay::start(temp / "workspace", socket);
    {
      util::UniqueFd client = connect_loopback(relay.port());
      pollfd arriving{environment.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&arriving, 1, 30000), 1) << "the socket it was set up for is reached";
      util::UniqueFd served(::accept(environment.get(), nullptr, nullptr));
    }
    fs::remove(socket);
    util::UniqueFd other;
    if (swap == "another socket") {
      other = test::listen_at(socket);
    } else {
      other = test::listen_at(temp / "host/daemon.sock");
      fs::create_symlink(temp / "host/daemon.sock", socket);
    }

    testing::internal::CaptureStderr();
    util::UniqueFd client = connect_loopback(relay.port());
    util::write_all(client.get(), R"({"type":"hello"})");
    ::shutdown(client.get(), SHUT_WR);
    const std::string answer = read_to_end(client.get());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "");
    pollfd waiting{other.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "no connection reached the other socket";
    waiting.fd = environment.get();
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nor the unlinked one: the name no longer holds it";
    EXPECT_EQ(logged, "nested environment relay refused a connection: " + socket.string() +
                          " no longer holds the socket the relay was set up for\n");
  }
}

TEST(TcpToUnixRelay, ASocketServedByAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir temp;
  ::chmod(temp.path().c_str(), 0777);
  test::ForeignListener foreign(temp / "env.sock");
  TcpToUnixRelay relay = TcpToUnixRelay::start(temp.path(), temp / "env.sock");
  util::UniqueFd client = connect_loopback(relay.port());
  util::write_all(client.get(), "POST /api HTTP/1.1\r\n\r\nsecret");
  EXPECT_EQ(read_to_end(client.get()), "");
  EXPECT_EQ(foreign.next_count(), 0) << "not a byte reached the foreign listener";
}

TEST(TcpToUnixRelay, StoppingEndsTheAcceptThreadButNotAForwardedConnection) {
  test::TempDir temp;
  util::UniqueFd listener = test::listen_at(temp / "env.sock");
  TcpToUnixRelay relay = TcpToUnixRelay::start(temp.path(), temp / "env.sock");
  util::UniqueFd client = connect_loopback(relay.port());
  util::UniqueFd served(::accept(listener.get(), nullptr, nullptr));
  relay.stop();
  util::write_all(client.get(), "late");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(served.get()), "late");
  util::write_all(served.get(), "answer");
  served.reset();
  EXPECT_EQ(read_to_end(client.get()), "answer");
}

}  // namespace
}  // namespace zorvane::agent_control::relay
