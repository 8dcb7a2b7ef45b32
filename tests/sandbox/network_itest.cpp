#include "proxy/world_capability_proxy.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/network.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/recording_http_server.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zorvane::sandbox {
namespace {

namespace fs = std::filesystem;

const std::string kWorldAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nworld";

// An agent below `dir` as the agent launcher lays it out, told its world proxy is at `proxy_port`.
struct SandboxedAgent {
  vocabulary::AgentPaths paths;
  SandboxLayout layout;

  SandboxedAgent(const fs::path& dir, std::uint16_t proxy_port, bool nested)
      : paths{dir / "workspace",      dir / "runtime/system_prompt.md",
              dir / "manifest.json",  dir / "session",
              dir / "transcripts",    dir / "runtime",
              dir / "logs/agent.log", dir / "home"} {
    paths.create_dirs();
    layout = SandboxLayout::for_agent(paths, "/bin/sh", "sh");
    fs::create_directories(layout.host_home);
    layout.enable_weaker_nested_sandbox = nested;
    layout.world_proxy_port = proxy_port;
    layout.relay_program = test::zorvane_bin();
    layout.hosts_file = paths.runtime_dir / "sandbox_hosts";
    std::ofstream(*layout.hosts_file) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 world\n";
  }

  // Runs `script` with python3 and `args` inside the sandbox, through its network set-up. The
  // world's own address is what the agent is handed as its internal URL, as a join hands it.
  util::Output run(const std::string& script, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env) const {
    validate_runtime(layout, false);
    args.insert(args.begin(), {"-c", script});
    env.emplace_back("WORLD_INTERNAL_BASE_URL", "http://127.0.0.1:1");
    vocabulary::ProviderCommand wrapped = wrap_command_unchecked(
        paths, layout, {"/usr/bin/python3", std::move(args), std::move(env), paths.workspace_dir});
    wrapped = with_private_network(layout, slirp4netns_program(), std::move(wrapped));
    util::Command command(wrapped.program);
    command.args(wrapped.args).current_dir(wrapped.cwd);
    for (const auto& [name, value] : wrapped.env) command.env(name, value);
    return command.output_within(std::chrono::seconds(60));
  }
};

// Prints "host port open|closed" for each "host port" argument, then what the agent's world URL
// answers (its port written as PORT) and what the agent control socket says.
constexpr const char* kProbe = R"(
import os, socket, sys, urllib.request
for case in sys.argv[1:]:
    host, port = case.split(" ")
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
        print(host, port, "open")
    except OSError:
        print(host, port, "closed")
base = os.environ["WORLD_INTERNAL_BASE_URL"]
request = urllib.request.Request(base + "/chat", headers={"X-Session": "token"})
print(base.replace(os.environ["PROXY_PORT"], "PORT"), urllib.request.urlopen(request, timeout=10).read().decode())
unix = socket.socket(socket.AF_UNIX)
unix.connect("/runtime/agent_control.sock")
print(unix.recv(16).decode())
)";

class SandboxNetwork : public testing::TestWithParam<bool> {};

TEST_P(SandboxNetwork, ReachesNoHostLoopbackPortButItsTwoProxies) {
  test::TempDir temp;
  const fs::path agent_dir = temp / "agent";
  // What the app, or the world's own port, is to a sandboxed agent.
  test::RecordingHttpServer world;
  world.answer_with(kWorldAnswer);
  test::RecordingHttpServer other_v6(test::RecordingHttpServer::Loopback::V6);
  other_v6.answer_with(kWorldAnswer);
  fs::create_directories(agent_dir / "runtime");
  std::ofstream(agent_dir / "world_session.txt") << "token\n";
  proxy::WorldCapabilityProxy capability = proxy::start_proxy({"http://127.0.0.1:" + std::to_string(world.port()),
                                                               "world",
                                                               agent_dir / "world_session.txt",
                                                               "X-Session",
                                                               {},
                                                               world_proxy_socket(agent_dir)});
  // The agent control socket: answers "control" to whoever connects.
  const util::UniqueFd control = test::listen_at(agent_dir / "runtime/agent_control.sock");
  std::atomic<bool> stop{false};
  std::thread control_server([&] {
    while (!stop) {
      pollfd waiting{control.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const util::UniqueFd client(::accept4(control.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) (void)::write(client.get(), "control", 7);
    }
  });

  const SandboxedAgent agent(agent_dir, capability.port(), GetParam());
  // Every host loopback port the test holds, by each name of the host a sandbox could try
  // (10.0.2.2 is slirp4netns's name for the host).
  const std::vector<std::pair<std::string, std::uint16_t>> cases{
      {"127.0.0.1", world.port()}, {"::1", other_v6.port()},      {"localhost", world.port()},
      {"10.0.2.2", world.port()},  {"10.0.2.2", other_v6.port()},
  };
  std::vector<std::string> args;
  std::string expected;
  for (const auto& [host, port] : cases) {
    args.push_back(host + " " + std::to_string(port));
    expected += host + " " + std::to_string(port) + " closed\n";
  }
  expected += "http://world:PORT world\ncontrol\n";
  const util::Output out = agent.run(kProbe, args, {{"PROXY_PORT", std::to_string(capability.port())}});
  stop = true;
  control_server.join();

  EXPECT_EQ(out.stdout_data, expected) << out.stderr_data;
  EXPECT_TRUE(out.status.success()) << out.status.to_string() << "\n" << out.stderr_data;
}

INSTANTIATE_TEST_SUITE_P(PlainAndNested, SandboxNetwork, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Nested" : "Plain"; });

}  // namespace
}  // namespace zorvane::sandbox
