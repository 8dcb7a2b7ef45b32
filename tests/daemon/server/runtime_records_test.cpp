// How terminal events and the runtime-status refresh change the catalogue, the agent registry
// and their files.

#include "agent_runtime/socket_path.hpp"
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/terminal_events.hpp"
#include "run_handlers_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sockets.hpp"

#include <nlohmann/json.hpp>

namespace zorvane::daemon::server::test {
namespace {

using nlohmann::json;

// Builds a running, idle terminal descriptor with the given id; tests change its kind and fields
// to make agents.
daemon_api::protocol::RuntimeDescriptor terminal(const std::string& id) {
  daemon_api::protocol::RuntimeDescriptor descriptor;
  descriptor.runtime_id = id;
  descriptor.kind = vocabulary::RuntimeKind::Terminal;
  descriptor.state = vocabulary::RuntimeState::Running;
  descriptor.title = "Terminal";
  descriptor.cwd = "/";
  descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
  return descriptor;
}

class RuntimeRecordsTest : public RunHandlersFixture {
 protected:
  void SetUp() override {
    // Pointing XDG_RUNTIME_DIR into the temp directory before open puts the worker socket paths
    // under the test directory.
    env.set("XDG_RUNTIME_DIR", (dir / "xdg").string());
    open();
  }
  void put(daemon_api::protocol::RuntimeDescriptor descriptor) { run(state->runtimes.insert(std::move(descriptor))); }
  // Applies the event and waits for the saves it started.
  void apply(terminal::TerminalEvent event) {
    run(apply_terminal_event(state, std::move(event)));
    run(state->runtimes.staged().written());
  }
  // Reads the catalog from disk rather than from the table, so the checks see what was actually
  // saved.
  json saved_catalog() { return json::parse(zorvane::test::read_file(paths.catalog())); }
  std::optional<daemon_api::protocol::RuntimeDescriptor> get(const std::string& id) {
    return run(state->runtimes.descriptor(id));
  }

  zorvane::test::ScopedEnv env;
};

TEST_F(RuntimeRecordsTest, TitleChangesAreSavedOnlyWhenTheTitleDiffers) {
  put(terminal("t-1"));
  apply({"t-1", terminal::TerminalEvent::TitleChanged{"vim"}});
  // The title is saved under terminal_title in the runtime's entry.
  EXPECT_EQ(saved_catalog()["runtimes"]["t-1"]["terminal_title"], "vim");

  // With the file deleted, any write becomes visible. Repeating the same title and naming an
  // unknown id must both leave the file absent.
  std::filesystem::remove(paths.catalog());
  apply({"t-1", terminal::TerminalEvent::TitleChanged{"vim"}});
  apply({"unknown", terminal::TerminalEvent::TitleChanged{"x"}});
  EXPECT_FALSE(std::filesystem::exists(paths.catalog())) << "nothing changed, nothing written";

  // A null title removes the terminal_title key rather than saving a null value.
  apply({"t-1", terminal::TerminalEvent::TitleChanged{std::nullopt}});
  EXPECT_FALSE(saved_catalog()["runtimes"]["t-1"].contains("terminal_title"));
}

TEST_F(RuntimeRecordsTest, EndedTerminalsLeaveTheCatalogueWhicheverWayTheyEnded) {
  put(terminal("t-1"));
  put(terminal("t-2"));
  // Exited, with either flag, and ReadFailed both take the terminal out of the table.
  apply({"t-1", terminal::TerminalEvent::Exited{true}});
  apply({"t-2", terminal::TerminalEvent::ReadFailed{}});
  EXPECT_FALSE(get("t-1"));
  EXPECT_FALSE(get("t-2"));
  // Once both terminals are gone, the saved order array is empty.
  EXPECT_EQ(saved_catalog()["order"], json::array());

  std::filesystem::remove(paths.catalog());
  // A second exit for an id no longer in the table writes nothing.
  apply({"t-1", terminal::TerminalEvent::Exited{false}});
  EXPECT_FALSE(std::filesystem::exists(paths.catalog())) << "an unknown runtime writes nothing";
}

TEST_F(RuntimeRecordsTest, RefreshPrunesAgentsWhoseWorkerIsGoneButNotThoseStillLaunching) {
  std::filesystem::create_directories(dir / "live");
  std::filesystem::create_directories(agent_runtime::socket_path(dir / "live").parent_path());
  // A listener at live's computed socket path stands in for a running worker; gone and new have no
  // socket at all.
  const util::UniqueFd live_worker = zorvane::test::listen_at(agent_runtime::socket_path(dir / "live"));
  daemon_api::protocol::RuntimeDescriptor gone = terminal("a-gone");
  gone.kind = vocabulary::RuntimeKind::Agent;
  gone.terminal_activity.reset();
  gone.agent = daemon_api::protocol::RuntimeAgent{"claude", "a-gone"};
  put(gone);
  daemon_api::protocol::RuntimeDescriptor showing = terminal("t-1");
  // t-1 is a terminal that shows agent a-gone and is marked Working; pruning a-gone must clear
  // both.
  showing.agent = daemon_api::protocol::RuntimeAgent{"claude", "a-gone"};
  showing.terminal_activity = vocabulary::TerminalActivity::Working;
  put(showing);

  const std::vector<std::pair<std::string, std::string>> registered = {
      {"a-gone", "gone"}, {"a-live", "live"}, {"a-launching", "new"}};
  for (const auto& [id, agent_dir] : registered) run(state->runtimes.register_agent(id, dir / agent_dir));
  // a-launching is marked as launching, so the refresh keeps it even though no worker listens for
  // it.
  run(state->runtimes.begin_launch("a-launching"));
  run(state->runtimes.staged().written());
  // agents.json is deleted so that the refresh's rewrite shows up as a new file.
  std::filesystem::remove(paths.agents());
  run(refresh_runtime_status(state));

  EXPECT_EQ(json::parse(zorvane::test::read_file(paths.agents())),
            (json{{"a-launching", (dir / "new").string()}, {"a-live", (dir / "live").string()}}));
  // The pruned agent stays in the catalog, but with the Exited state.
  EXPECT_EQ(get("a-gone")->state, vocabulary::RuntimeState::Exited);
  const daemon_api::protocol::RuntimeDescriptor cleared = *get("t-1");
  EXPECT_FALSE(cleared.agent);
  // The terminal that showed the agent loses it and falls back to Idle.
  EXPECT_EQ(cleared.terminal_activity, vocabulary::TerminalActivity::Idle);
  EXPECT_EQ(saved_catalog()["runtimes"]["a-gone"]["state"], "exited");

  // Nothing more ended: nothing is written.
  std::filesystem::remove(paths.agents());
  run(refresh_runtime_status(state));
  EXPECT_FALSE(std::filesystem::exists(paths.agents()));
}

}  // namespace
}  // namespace zorvane::daemon::server::test
