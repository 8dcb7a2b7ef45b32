/*
 * Integration tests for UnixHttpRelay, which takes TCP connections on a loopback port and forwards
 * each one to a Unix socket. Real sockets play both ends: a listener from listen_at serves the
 * Unix side and connect_loopback opens the TCP side. Half-closes mark the end of each request. The
 * tests cover byte-for-byte forwarding through a short alias for an overlong path, refusal of
 * endpoints that are not sockets themselves, refusal of a socket owned by another user, and stop()
 * leaving a forwarded connection working.
 */
#include "test_support/expect_error.hpp"
#include "test_support/foreign_listener.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "unix_http_relay/relay.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zorvane::unix_http_relay {
namespace {

namespace fs = std::filesystem;
using test::expect_error;

// The 10-second receive timeout keeps a read from blocking the test forever. A timed-out read
// returns -1, which ends read_to_end.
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

TEST(UnixHttpRelay, ForwardsEachConnectionToTheSocketByteForByte) {
  test::TempDir temp;
  // A directory deep enough that its socket path is too long for a Unix address.
  const fs::path socket = temp / std::string(70, 'd') / std::string(40, 'e') / "env.sock";
  fs::create_directories(socket.parent_path());
  // The socket is bound at a short path and then renamed into place, since binding at the long
  // path itself would not fit the address.
  util::UniqueFd listener = test::listen_at(temp / "short.sock");
  fs::rename(temp / "short.sock", socket);
  UnixHttpRelay relay = UnixHttpRelay::start(socket);
  std::thread server([&] {
    // Serves exactly the two requests sent below, reading each to end of stream before echoing it
    // back.
    for (int i = 0; i < 2; ++i) {
      util::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
      const std::string request = read_to_end(connection.get());
      util::write_all(connection.get(), "echo:" + request);
    }
  });
  const fs::path alias = relay.alias();
  // The alias points at the socket's directory, not at the socket itself.
  EXPECT_EQ(fs::read_symlink(alias), socket.parent_path());
  EXPECT_TRUE(alias.filename().string().starts_with("zorvane-env-")) << alias;
  // The 100000-byte body spans many 4096-byte reads, so the relay has to forward it across
  // repeated reads and writes.
  for (const std::string& body : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(100000, 'x')}) {
    util::UniqueFd client = connect_loopback(relay.port());
    util::write_all(client.get(), body);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), "echo:" + body);
  }
  server.join();
  // Move-assigning a new relay destroys the first one, which removes its alias but leaves the
  // socket in place.
  relay = UnixHttpRelay::start(socket);  // the first one is dropped
  EXPECT_FALSE(fs::is_symlink(alias));
  EXPECT_TRUE(fs::exists(socket)) << "the environment's socket stays";
}

TEST(UnixHttpRelay, OnlyAUnixSocketItselfIsRelayed) {
  test::TempDir temp;
  util::UniqueFd listener = test::listen_at(temp / "env.sock");
  fs::create_symlink(temp / "env.sock", temp / "link.sock");
  test::write_file(temp / "file.sock", "");
  // A symlink to a live socket is refused just like a plain file, and a missing path reports the
  // OS error text.
  const std::pair<fs::path, std::string> cases[] = {
      {temp / "link.sock", "nested environment endpoint is not a Unix socket: " + (temp / "link.sock").string()},
      {temp / "file.sock", "nested environment endpoint is not a Unix socket: " + (temp / "file.sock").string()},
      {temp / "none.sock", "nested environment socket " + (temp / "none.sock").string() +
                               " is unavailable: No such file or directory (os error 2)"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(expect_error<util::Error>([&] { UnixHttpRelay::start(path); }), message) << path;
  }
}

TEST(UnixHttpRelay, ASocketServedByAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir temp;
  ::chmod(temp.path().c_str(), 0777);
  test::ForeignListener foreign(temp / "env.sock");
  UnixHttpRelay relay = UnixHttpRelay::start(temp / "env.sock");
  util::UniqueFd client = connect_loopback(relay.port());
  util::write_all(client.get(), "POST /api HTTP/1.1\r\n\r\nsecret");
  // The client gets end of stream with no bytes, and the foreign listener's count stays at zero.
  EXPECT_EQ(read_to_end(client.get()), "");
  EXPECT_EQ(foreign.next_count(), 0) << "not a byte reached the foreign listener";
}

TEST(UnixHttpRelay, StoppingEndsTheAcceptThreadButNotAForwardedConnection) {
  test::TempDir temp;
  util::UniqueFd listener = test::listen_at(temp / "env.sock");
  UnixHttpRelay relay = UnixHttpRelay::start(temp / "env.sock");
  util::UniqueFd client = connect_loopback(relay.port());
  // The Unix-side connection already exists when accept returns here, so stop() runs after the
  // connection has been forwarded.
  util::UniqueFd served(::accept(listener.get(), nullptr, nullptr));
  relay.stop();
  util::write_all(client.get(), "late");
  ::shutdown(client.get(), SHUT_WR);
  // Data still flows both ways after stop(), and closing the served end is what ends the client's
  // read.
  EXPECT_EQ(read_to_end(served.get()), "late");
  util::write_all(served.get(), "answer");
  served.reset();
  EXPECT_EQ(read_to_end(client.get()), "answer");
}

}  // namespace
}  // namespace zorvane::unix_http_relay
