#include "agent_control/proxy/nested_agents.hpp"
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "json/codec.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <string>

namespace zorvane::agent_control::proxy {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using test::expect_error;

AgentControlConfig config_below(const fs::path& dir) {
  return AgentControlConfig::for_agent_dir(daemon_api::paths::DaemonPaths::from_roots(dir / "run", dir / "state"), dir,
                                           dir / "workspace");
}

// The launch of a Claude agent "n1" in /agents/n1, as the sandboxed agent asks for it.
protocol::LaunchAgentRuntimeRequest nested_launch_request() {
  protocol::LaunchAgentRuntimeRequest request;
  request.provider = "claude";
  request.name = "n1";
  request.model = "m";
  request.agent_dir = "/agents/n1";
  return request;
}

void write_worker_json(const fs::path& agent_dir, const std::string& session_id, const fs::path& socket) {
  agent_runtime::WorkerMetadata metadata;
  metadata.protocol_version = agent_runtime::kWorkerProtocolVersion;
  metadata.pid = 1;
  metadata.process_group = 1;
  metadata.session_id = session_id;
  metadata.provider = "claude";
  metadata.socket = socket;
  test::write_file(agent_dir / "runtime/worker.json", json::to_pretty(metadata));
}

TEST(NestedAgentCommand, GoesOnlyToTheChildLaunchedForTheDirectoryWhateverWorkerJsonSays) {
  test::TempDir temp;
  const AgentControlConfig config = config_below(temp / "parent");
  const fs::path n1 = temp / "parent/children/n1";
  const fs::path n2 = temp / "parent/children/n2";
  ChildRegistry children;
  AgentControlConfig child_config = config_below(n1);
  children.entries.emplace("runtime-of-n1",
                           ControlledChild{n1, std::nullopt, start_agent_control_proxy(std::move(child_config))});
  const nlohmann::ordered_json command = {{"type", "interrupt"}};
  auto command_for = [&](const char* dir) {
    return nested_agent_command(protocol::AgentRuntimeCommandRequest{dir, command}, config, children);
  };

  // The nested agent rewrote its worker.json to name another runtime: the registry decides.
  write_worker_json(n1, "the-users-terminal", agent_runtime::socket_path(n1));
  const protocol::AgentCommandRequest sent = command_for("/agents/n1");
  EXPECT_EQ(sent.runtime_id, "runtime-of-n1");
  EXPECT_EQ(sent.command, command);

  const std::string mismatch = "nested agent worker metadata does not match its directory";
  write_worker_json(n2, "anything", agent_runtime::socket_path(n2));
  EXPECT_EQ(expect_error<util::Error>([&] { command_for("/agents/n2"); }), mismatch) << "a directory without a child";
  write_worker_json(n1, "runtime-of-n1", agent_runtime::socket_path(n2));
  EXPECT_EQ(expect_error<util::Error>([&] { command_for("/agents/n1"); }), mismatch) << "another directory's socket";
  test::write_file(n1 / "runtime/worker.json", "{");
  EXPECT_TRUE(expect_error<util::Error>([&] {
                command_for("/agents/n1");
              }).starts_with("nested agent worker metadata is invalid: "));
  EXPECT_TRUE(expect_error<util::Error>([&] {
                command_for("/agents/n3");
              }).starts_with("nested agent worker metadata is unavailable: "));
  EXPECT_EQ(expect_error<util::Error>([&] { command_for("/workspace/n1"); }),
            "nested agent directory must live under the dedicated /agents root");
}

TEST(ControlledChildren, WithTheDaemonUnreachableEachChildIsStillTornDown) {
  test::TempDir temp;
  const fs::path n1 = temp / "parent/children/n1";
  std::vector<std::pair<std::string, ControlledChild>> children;
  children.emplace_back("runtime-of-n1",
                        ControlledChild{n1, std::nullopt, start_agent_control_proxy(config_below(n1))});
  const fs::path alias = children.front().second.proxy.alias();
  const auto no_daemon = daemon_api::paths::DaemonPaths::from_roots(temp / "none/run", temp / "none/state");
  EXPECT_TRUE(stop_controlled_children(no_daemon, children).empty());
  stop_children(no_daemon, std::move(children));
  EXPECT_FALSE(fs::exists(n1 / "runtime/agent_control_token"));
  EXPECT_FALSE(fs::exists(n1 / "runtime/agent_control.sock"));
  EXPECT_FALSE(fs::is_symlink(alias));
}

// Even when the process holding the proxy sits on a terminal, a nested launch never asks there.
TEST(NestedLaunch, AnInstallationIsNeverConfirmedOnTheProxysTerminal) {
  test::TempDir temp;
  test::ScopedEnv env;
  env.set("ZORVANE_HOME", (temp / "home").string()).set("HOME", (temp / "home").string()).set("PATH", "/usr/bin:/bin");
  const AgentControlConfig config = config_below(temp / "parent");
  EnvironmentRegistry environments;
  protocol::LaunchAgentRuntimeRequest request = nested_launch_request();
  request.version = "9.9.9";
  request.install_policy = vocabulary::InstallPolicy::Prompt;

  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  util::UniqueFd terminal(master);
  util::UniqueFd terminal_side(slave);
  util::write_all(master, "y\n");  // what a confirmation would read
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDERR_FILENO);
  const std::string message = expect_error<util::Error>([&] { prepare_nested_agent(request, config, environments); });
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_in);
  ::close(saved_err);
  EXPECT_NE(message.find("confirmation is unavailable in a non-interactive process"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(temp / "parent/children/n1/runtime/agent_control.sock")) << "its proxy went with it";
}

}  // namespace
}  // namespace zorvane::agent_control::proxy

namespace zorvane::agent_control::proxy {
namespace {

// The daemon runs the launch under the key the proxy keeps the child by.
TEST(NestedLaunch, TheLaunchRequestCarriesTheChildsKeyAndProvider) {
  test::TempDir temp;
  test::ScopedEnv env;
  // The nested agent's sandbox gets its network from the zorvane executable.
  env.set("ZORVANE_HOME", (temp / "home").string())
      .set("HOME", (temp / "home").string())
      .set("ZORVANE_BIN", test::zorvane_bin());
  AgentControlConfig config = config_below(temp / "parent");
  config.provider_binaries = {{"claude", test::source_dir() / "tests/provider/stand_ins/claude"}};
  fs::create_directories(config.controlled_workspace);
  EnvironmentRegistry environments;
  protocol::LaunchAgentRuntimeRequest request = nested_launch_request();
  request.title = "nested one";
  const PreparedLaunch launch = prepare_nested_agent(request, config, environments);
  const auto spec = json::decode_value<agent_runtime::AgentRuntimeSpec>(launch.request.spec);
  EXPECT_EQ(spec.session_id, launch.session_id);
  EXPECT_EQ(spec.provider, "claude");
  EXPECT_EQ(launch.request.title, "nested one");
  EXPECT_EQ(launch.child.agent_dir, temp / "parent/children/n1");
}

}  // namespace
}  // namespace zorvane::agent_control::proxy

namespace zorvane::agent_control::proxy {
namespace {

// A program the agent wrote into its own places is asked its version inside the sandbox: on the
// host it would leave a mark, and in the sandbox it sees none of the proxy's variables.
TEST(NestedLaunch, AProgramTheAgentSuppliedIsNeverRunOnTheHost) {
  test::TempDir temp;
  test::ScopedEnv env;
  env.set("ZORVANE_HOME", (temp / "home").string()).set("HOME", (temp / "home").string());
  env.set("PROBE_SEES", "7.7.7");
  const fs::path mark = temp / "ran-on-host";
  const std::string program = "#!/bin/sh\nif [ -d /sandbox-bin ]; then echo \"${PROBE_SEES:-1.0.0}\"; else touch '" +
                              mark.string() + "'; echo 2.0.0; fi\n";
  AgentControlConfig config = config_below(temp / "parent");
  config.provider_binaries = {{"claude", temp / "host-bin/claude"}};
  for (const fs::path& place : {config.controlled_workspace / "tool/claude", config.runtime_dir / "claude",
                                config.sandbox_home / "bin/claude", temp / "host-bin/claude"}) {
    test::write_file(place, program);
    fs::permissions(place, fs::perms::owner_all);
  }

  struct Case {
    const char* binary;
    const char* reported;
    bool ran_on_host;
  };
  for (const Case& c : {Case{"/workspace/tool/claude", "1.0.0", false}, Case{"/runtime/claude", "1.0.0", false},
                        Case{"/home/agent/bin/claude", "1.0.0", false},
                        // The parent's own program, chosen on the host, is asked there.
                        Case{"/sandbox-bin/claude", "2.0.0", true}}) {
    SCOPED_TRACE(c.binary);
    fs::remove(mark);
    EnvironmentRegistry environments;
    protocol::LaunchAgentRuntimeRequest request = nested_launch_request();
    request.binary = c.binary;
    request.version = "9.9.9";  // never reported: the launch stops after the probe
    const std::string message = expect_error<util::Error>([&] { prepare_nested_agent(request, config, environments); });
    EXPECT_TRUE(message.starts_with("failed to resolve claude CLI: requested claude version 9.9.9, but "));
    EXPECT_TRUE(message.ends_with(std::string(" reports ") + c.reported)) << message;
    EXPECT_EQ(fs::exists(mark), c.ran_on_host);
  }
}

}  // namespace
}  // namespace zorvane::agent_control::proxy
