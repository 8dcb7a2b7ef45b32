#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "proxy_fixture.hpp"
#include "run/store.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
namespace error_code = protocol::error_code;

void write_run(const fs::path& run_file, const std::string& id) {
  run::ZorvaneRun record;
  record.id = id;
  fs::create_directories(run_file.parent_path());
  run::write(run_file, record);
}

class NestedRunTest : public ProxyFixture {
 protected:
  protocol::Response register_run(RawConnection& client, const std::string& sandbox_path) {
    return client.exchange(protocol::RegisterAgentRunRequest{sandbox_path}, "reg");
  }
  protocol::Response unregister_run(RawConnection& client, const std::string& sandbox_path) {
    return client.exchange(protocol::UnregisterAgentRunRequest{sandbox_path}, "unreg");
  }
  std::vector<std::string> active_run_files() {
    std::vector<std::string> files;
    for (const auto& run :
         daemon_api::client::DaemonClient::connect(paths).request(daemon_api::protocol::method::ListRuns{}).runs) {
      files.push_back(run.run_file);
    }
    return files;
  }
};

std::string message_of(const protocol::Response& answer) {
  const auto* error = std::get_if<protocol::ErrorResponse>(&answer.body);
  return error != nullptr ? error->message : "";
}

TEST_F(NestedRunTest, OnlyARunJsonWithAnIdInsideTheWorkspaceIsRegistered) {
  start();
  write_run(agent / "workspace/w1/other.json", "r1");
  write_run(temp / "outside/run.json", "r-out");
  fs::create_directories(agent / "workspace/w2");
  fs::create_symlink(temp / "outside/run.json", agent / "workspace/w2/run.json");
  write_run(agent / "workspace/w3/run.json", "");
  fs::create_directories(agent / "workspace/w4/run.json");
  const std::pair<const char*, std::string> cases[] = {
      {"/workspace/w1/other.json", "nested run file must end in run.json"},
      {"/workspace/w2/run.json", "nested run file must live under /workspace"},
      {"/workspace/missing/run.json", "failed to resolve nested run file " +
                                          (agent / "workspace/missing/run.json").string() +
                                          ": No such file or directory (os error 2)"},
      {"/workspace/w3/run.json", "run id must not be empty"},
      {"/workspace/w4/run.json", "run id must not be empty"},
  };
  RawConnection client = welcomed_client();
  for (const auto& [sandbox_path, message] : cases) {
    const protocol::Response answer = register_run(client, sandbox_path);
    EXPECT_EQ(error_code_of(answer), error_code::kRunRegistrationFailed) << sandbox_path;
    EXPECT_EQ(message_of(answer), message) << sandbox_path;
  }
  EXPECT_TRUE(active_run_files().empty());
}

TEST_F(NestedRunTest, ARegisteredRunRunsAsTheProxysProcessUnderTheAgentsRunAndIsUnregisteredOnce) {
  start();
  const fs::path parent = temp / "parent/run.json";
  write_run(parent, "parent");
  daemon_api::client::DaemonClient::connect(paths).request(protocol::RegisterRunRequest{
      "parent", parent, protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0}, std::nullopt});
  proxy.reset();
  agent_control::proxy::AgentControlConfig with_parent = config();
  with_parent.run_file = parent;
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(with_parent));
  write_run(agent / "workspace/w1/run.json", "nested");
  RawConnection client = welcomed_client();

  const protocol::Response registered = register_run(client, "/workspace/w1/run.json");
  ASSERT_EQ(registered.kind(), "register_run") << message_of(registered);
  const protocol::RunDescriptor& run = std::get<protocol::RunResponse>(registered.body).run;
  EXPECT_EQ(run.id, "nested");
  EXPECT_EQ(run.run_file, fs::canonical(agent / "workspace/w1/run.json").string());
  const protocol::RunTarget own_process{protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0}};
  EXPECT_EQ(run.target, own_process);
  EXPECT_EQ(run.parent_active_run_id, protocol::active_run_id_for_file(parent));

  // The agent's own run was not registered through this proxy.
  write_run(agent / "workspace/own/run.json", "own");
  EXPECT_EQ(message_of(unregister_run(client, "/workspace/own/run.json")),
            "nested run is not owned by this agent capability");
  const protocol::Response removed = unregister_run(client, "/workspace/w1/run.json");
  ASSERT_EQ(removed.kind(), "unregister_run") << message_of(removed);
  EXPECT_TRUE(std::get<protocol::UnregisterRunResponse>(removed.body).removed);
  const protocol::Response again = unregister_run(client, "/workspace/w1/run.json");
  EXPECT_EQ(error_code_of(again), error_code::kRunUnregistrationFailed);
  EXPECT_EQ(message_of(again), "nested run is not owned by this agent capability");
}

TEST_F(NestedRunTest, ARunJsonWithTheIdOfALiveRunIsRefused) {
  start();
  const fs::path users_run = temp / "user/run.json";
  write_run(users_run, "live");
  daemon_api::client::DaemonClient::connect(paths).request(protocol::RegisterRunRequest{
      "live", users_run, protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0}, std::nullopt});
  write_run(agent / "workspace/copy/run.json", "live");
  RawConnection client = welcomed_client();

  const protocol::Response refused = register_run(client, "/workspace/copy/run.json");
  EXPECT_EQ(error_code_of(refused), error_code::kRunRegistrationFailed);
  EXPECT_EQ(message_of(refused), "run id live is already registered for another run file");
  EXPECT_EQ(active_run_files(), std::vector<std::string>{fs::canonical(users_run).string()});
  EXPECT_EQ(message_of(unregister_run(client, "/workspace/copy/run.json")),
            "nested run is not owned by this agent capability")
      << "the proxy did not take the refused run as its own";
}

TEST_F(NestedRunTest, TheShutdownUnregistersEveryRunLeft) {
  start();
  write_run(agent / "workspace/a/run.json", "a");
  write_run(agent / "workspace/b/run.json", "b");
  {
    RawConnection client = welcomed_client();
    EXPECT_EQ(register_run(client, "/workspace/a/run.json").kind(), "register_run");
    EXPECT_EQ(register_run(client, "/workspace/b/run.json").kind(), "register_run");
  }
  EXPECT_EQ(active_run_files().size(), 2u);
  proxy->shutdown();
  EXPECT_TRUE(active_run_files().empty());
}

}  // namespace
}  // namespace zorvane::test
