// Clients of a session's worker socket against a listener that is not the user's own: the socket
// may sit in a folder others can write (/tmp/zorvane-{euid}), and what the clients send (the
// user's messages, a shutdown) must not reach another user's process.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/client.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/foreign_listener.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::agent_runtime {
namespace {

using zorvane::test::ForeignListener;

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
