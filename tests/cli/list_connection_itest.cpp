// `list` asks the daemon on the one connection that found it, and waits for the answer on its
// own thread: no second connection, no watcher thread beside the exchange.

#include "test_support/stand_in_daemon.hpp"
#include "user_world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <variant>

namespace zorvane::list_connection {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

// How many threads process `pid` runs; -1 when it cannot be read.
long thread_count(pid_t pid) {
  std::error_code error;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  return static_cast<long>(std::distance(tasks, fs::directory_iterator()));
}

TEST(ListCommand, AsksOnOneConnectionWithNoThreadBesideIt) {
  test::UserWorld world;
  std::atomic<pid_t> cli{0};
  std::atomic<long> threads_while_waiting{-2};
  test::StandInDaemon daemon(test::StandInDaemon::Script{
      .handler = [&](const protocol::Request& request) -> std::optional<protocol::Response> {
        if (std::holds_alternative<protocol::Hello>(request.body)) return test::welcome_for(request);
        // The command waits for this answer now; its pid is known once its spawn returned.
        for (int tries = 0; cli.load() == 0 && tries < 1000; ++tries) std::this_thread::sleep_for(10ms);
        threads_while_waiting = cli.load() == 0 ? -1 : thread_count(cli.load());
        return protocol::Response{request.request_id, protocol::ListRuntimesResponse{}};
      }});
  const fs::path socket = world.metadata_file().parent_path() / "daemon.sock";
  fs::create_directories(socket.parent_path());
  for (fs::path dir = socket.parent_path(); dir != world.root(); dir = dir.parent_path()) ::chmod(dir.c_str(), 0700);
  daemon.listen(socket);

  util::Command command = world.command({"list", "--json"});
  command.set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
  util::Child child = command.spawn();
  cli = child.pid();
  const util::Output out = child.wait_with_output_within(60s);

  EXPECT_EQ(out.stdout_data, "[]\n") << out.stderr_data;
  EXPECT_TRUE(out.status.success()) << out.status.to_string() << "\n" << out.stderr_data;
  EXPECT_EQ(threads_while_waiting.load(), 1);
  std::vector<std::string> methods;
  for (const protocol::Request& request : daemon.requests()) {
    methods.push_back(std::holds_alternative<protocol::Hello>(request.body) ? "hello" : "other");
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"hello", "other"})) << "one connection, one hello";
}

}  // namespace
}  // namespace zorvane::list_connection
