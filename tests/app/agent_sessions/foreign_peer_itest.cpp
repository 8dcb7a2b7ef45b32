// A worker socket served by another user (the socket may sit in a folder others can write): the
// link, the artifact read and the discovery probe connect, see the peer, and write nothing.

#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/artifacts.hpp"
#include "app/agent_sessions/discovery.hpp"
#include "link_fixture.hpp"
#include "scripted_worker.hpp"
#include "test_support/foreign_listener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zorvane::app::agent_sessions {
namespace {

class ForeignPeer : public WorkerLinkFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
    const fs::path socket = agent_runtime::socket_path(agent_dir_);
    fs::create_directories(socket.parent_path());
    // Folders anyone may write, as a shared temporary folder is.
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod((dir_ / "xdg").c_str(), 0755);
    ::chmod(socket.parent_path().c_str(), 01777);
    listener_.emplace(socket);
    // What the worker would announce, so that only the peer check stands in the way.
    write_worker_json(agent_dir_, kId, socket);
  }
  // Every connection the listener saw ended without a byte.
  void expect_nothing_written(int connections) {
    for (int i = 0; i < connections; ++i) EXPECT_EQ(listener_->next_count(), 0) << "connection " << i;
  }
  std::optional<test::ForeignListener> listener_;
};

TEST_F(ForeignPeer, TheLinkCountsItAsAFailedConnection) {
  ASSERT_TRUE(run_link(60s));
  expect_nothing_written(10);
  const std::vector<nlohmann::json> own = closing();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_NE(own[0]["payload"]["message"].get<std::string>().find("another user"), std::string::npos) << own[0];
}

TEST_F(ForeignPeer, TheArtifactReadFailsToConnect) {
  const fs::path socket = agent_runtime::socket_path(agent_dir_);
  const std::variant<LiveArtifact, std::string> read = runtime_.block_on(
      [socket](auto) { return read_worker_artifact_with_retry(socket, "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b"); });
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read).rfind("failed to connect to session worker: ", 0), 0u)
      << std::get<std::string>(read);
  expect_nothing_written(5);
}

TEST_F(ForeignPeer, DiscoveryDoesNotListIt) {
  std::ofstream(dir_ / "run.json")
      << R"({"schema_version":2,"agents":[{"id":"session-1","name":"claude","dir":"agent"}]})";
  EXPECT_TRUE(discover_session_targets({{"r1", (dir_ / "run.json").string(), 0}}).empty());
  expect_nothing_written(1);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
