// Clients of a session's worker socket against a listener that is not the user's own: the socket
// may sit in a folder others can write (/tmp/zorvane-{euid}), and what the clients send (the
// user's messages, a shutdown) must not reach another user's process.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/client.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::agent_runtime {
namespace {

constexpr uid_t kNobody = 65534;

// A process of user nobody listening at `path`; for each connection it reports how many bytes
// it was sent before the client closed.
class ForeignListener {
 public:
  explicit ForeignListener(const std::filesystem::path& path) {
    int ready[2];
    int counts[2];
    if (::pipe(ready) != 0 || ::pipe(counts) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(counts[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      if (::listen(listener, 8) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) ::_exit(5);
        std::uint64_t total = 0;
        char buffer[4096];
        for (ssize_t got; (got = ::read(client, buffer, sizeof buffer)) > 0;) total += static_cast<std::uint64_t>(got);
        ::close(client);
        (void)!::write(counts[1], &total, sizeof total);
      }
    }
    ::close(ready[1]);
    ::close(counts[1]);
    counts_.reset(counts[0]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening) throw std::runtime_error("the foreign listener did not start");
  }
  ~ForeignListener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The byte count of the next connection that ends, waiting 30 s at most; -1 without one.
  std::int64_t next_count() {
    pollfd ready{counts_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return -1;
    std::uint64_t total = 0;
    if (::read(counts_.get(), &total, sizeof total) != sizeof total) return -1;
    return static_cast<std::int64_t>(total);
  }

 private:
  pid_t pid_ = -1;
  util::UniqueFd counts_;
};

TEST(WorkerPeer, NoClientWritesToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (temp / "xdg").string());
  const std::filesystem::path agent_dir = temp / "agent";
  const std::filesystem::path socket = socket_path(agent_dir);
  std::filesystem::create_directories(socket.parent_path());
  // A folder anyone may write, as a shared temporary folder is.
  ::chmod(temp.path().c_str(), 0755);
  ::chmod((temp / "xdg").c_str(), 0755);
  ::chmod(socket.parent_path().c_str(), 01777);
  ForeignListener listener(socket);

  const auto through_worker_client = [&] {
    boost::asio::io_context loop;
    auto task = [socket]() -> async::Task<void> {
      worker::WorkerClient client = co_await worker::WorkerClient::connect(socket);
      co_await client.send(RuntimeCommand(command::Interrupt{}));
    };
    auto done = boost::asio::co_spawn(loop, task(), boost::asio::use_future);
    loop.run();
    done.get();
  };
  const struct {
    std::string client;
    std::function<void()> send;
  } cases[] = {
      {"send_command", [&] { lifecycle::send_command(agent_dir, RuntimeCommand(command::Interrupt{})); }},
      {"WorkerClient", through_worker_client},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvane::test::expect_error<util::Error>(c.send),
              "failed to connect to session worker: socket is served by another user (uid 65534)")
        << c.client;
    EXPECT_EQ(listener.next_count(), 0) << c.client << " wrote to the foreign listener";
  }
}

}  // namespace
}  // namespace zorvane::agent_runtime
