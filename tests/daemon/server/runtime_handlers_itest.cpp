/*
 * Integration tests of the runtime handlers on the terminal stream fixture. They cover creating
 * and listing terminals, the status answer, agent launches and agent commands. Each test calls a
 * handler through run(), picks the result's alternative with ending<T>, and then checks the
 * runtime table, the catalog and agent registry files under paths, or the daemon's event queue.
 * Failure paths are forced by creating a directory where a JSON file must be written, so the save
 * fails and the handler has to undo what it already started.
 */
#include "agent_runtime/launch_records.hpp"
#include "daemon/server/handlers.hpp"
#include "json/codec.hpp"
#include "persistence/state_file.hpp"
#include "terminal_stream_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace zorvane::daemon::server::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using RuntimeHandlersTest = TerminalStreamFixture;

// Returns the result's alternative of type T, or nullptr when the handler ended another way;
// callers ASSERT_NE on it before dereferencing.
template <class T>
const T* ending(const HandlerResult& result) {
  return std::get_if<T>(&result);
}

TEST_F(RuntimeHandlersTest, CreatedTerminalIsListedCountedAndSaved) {
  // Creating two terminals lets the test check listing order; the second one carries the defaults
  // checked below.
  const auto first = create_terminal();
  const auto second = create_terminal();
  // Without a title, a terminal is named "Terminal" and runs in the fixture's directory.
  EXPECT_EQ(second.title, "Terminal");
  EXPECT_EQ(second.kind, vocabulary::RuntimeKind::Terminal);
  EXPECT_EQ(second.state, vocabulary::RuntimeState::Running);
  EXPECT_EQ(second.cwd, dir.path().string());
  ASSERT_NE(terminal(second.runtime_id), nullptr);

  const auto listed = answer<daemon_api::protocol::ListRuntimesResponse>(run(handle_list_runtimes(state)));
  ASSERT_EQ(listed.runtimes.size(), 2u);
  // The list keeps creation order, and each entry equals the descriptor its create answered.
  EXPECT_EQ(listed.runtimes[0], first);
  EXPECT_EQ(listed.runtimes[1], second);

  const auto status = answer<daemon_api::protocol::StatusResponse>(run(handle_status(state)));
  EXPECT_EQ(status.runtime_count, 2u);
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status.daemon_id, "daemon-test");
  EXPECT_EQ(status.daemon_version, ZORVANE_VERSION);
  // With no control connection configured, the status reports NotConfigured.
  EXPECT_EQ(status.control.state, daemon_api::protocol::ControlConnectionState::NotConfigured);

  const auto saved = persistence::read_json<catalog::RuntimeCatalog>(paths.catalog());
  ASSERT_TRUE(saved.has_value());
  // The saved catalog file holds the same descriptors, so the creates wrote the catalog.
  EXPECT_EQ(saved->list(), listed.runtimes);
}

TEST_F(RuntimeHandlersTest, CreateTerminalWithTitleAndCommandRunsIt) {
  // made6 appears only if a shell evaluates $((2*3)), so seeing it proves the command ran rather
  // than being echoed back. The sleep keeps the terminal alive long enough to attach; the 12 and
  // 50 are rows and columns.
  daemon_api::protocol::CreateTerminalRequest create{dir.path().string(), "build", "echo made$((2*3)); sleep 30", 12,
                                                     50};
  const auto created = answer<daemon_api::protocol::CreateTerminalResponse>(run(handle_create_terminal(state, create)));
  EXPECT_EQ(created.runtime.title, "build");
  const auto runtime = terminal(created.runtime.runtime_id);
  ASSERT_NE(runtime, nullptr);
  // pty_size(12, 50) builds the expected size from the request's rows and columns.
  EXPECT_EQ(runtime->current_size(), terminal::pty_size(12, 50));
  Attachment attached = attach(request(created.runtime.runtime_id, daemon_api::protocol::TerminalPresentation::Raw));
  // Waits for the output through a raw attachment; stop then ends the sleeping command before the
  // test ends.
  attached.client->until_output("made6");
  runtime->stop();
}

TEST_F(RuntimeHandlersTest, TerminalThatCannotStartIsNotKept) {
  const std::string missing = (dir / "missing").string();
  daemon_api::protocol::CreateTerminalRequest request{missing, std::nullopt, std::nullopt, 24, 80};
  const HandlerResult result = run(handle_create_terminal(state, request));
  // A start failure ends with ErrorThenClose, and its message names the missing directory.
  const auto* error = ending<ErrorThenClose>(result);
  ASSERT_NE(error, nullptr) << describe(result);
  EXPECT_EQ(error->code, "terminal_start_failed");
  EXPECT_EQ(error->message, "terminal working directory does not exist: " + missing);
  // Neither the table nor a catalog file records the terminal that failed to start.
  EXPECT_TRUE(runtimes().empty());
  EXPECT_FALSE(fs::exists(paths.catalog()));
}

TEST_F(RuntimeHandlersTest, TerminalWhoseCatalogCannotBeSavedIsStopped) {
  // A directory where catalog.json should go makes the save fail.
  fs::create_directories(paths.catalog());
  daemon_api::protocol::CreateTerminalRequest request{dir.path().string(), std::nullopt, std::nullopt, 24, 80};
  ::testing::internal::CaptureStderr();
  const HandlerResult result = run(handle_create_terminal(state, request));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  // A failed catalog save ends the connection rather than answering with an error, and it is
  // logged to stderr.
  ASSERT_NE(ending<EndConnection>(result), nullptr) << describe(result);
  EXPECT_THAT(stderr_text, HasSubstr("zorvane daemon: failed to save runtime catalog: "));
  EXPECT_TRUE(runtimes().empty());
  // The terminal's process ended: its end reaches the daemon's event queue.
  const auto event = next_event();
  ASSERT_TRUE(event.has_value());
  // The event that arrives is not a title change, and its runtime is no longer in the table.
  EXPECT_FALSE(std::holds_alternative<terminal::TerminalEvent::TitleChanged>(event->kind));
  EXPECT_EQ(terminal(event->id), nullptr);
}

TEST_F(RuntimeHandlersTest, LaunchAgentChecksItsOriginThenItsSpecification) {
  const auto shell = create_terminal();
  daemon_api::protocol::RuntimeDescriptor agent;
  agent.runtime_id = "agent-1";
  agent.kind = vocabulary::RuntimeKind::Agent;
  insert_descriptor(agent);

  struct Case {
    std::optional<std::string> origin_terminal_id;
    std::optional<std::uint32_t> origin_process_id;
    bool origin_refused;
  };
  // Six cases. An unknown id and an agent's id are refused as origins. A real terminal, this
  // process's pid, a pid of 4'000'000'000 and no origin at all pass the origin check.
  const std::vector<Case> cases = {
      {"no-such-terminal", std::nullopt, true}, {"agent-1", std::nullopt, true},
      {shell.runtime_id, std::nullopt, false},  {std::nullopt, static_cast<std::uint32_t>(::getpid()), false},
      {std::nullopt, 4'000'000'000u, false},    {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    daemon_api::protocol::LaunchAgentRequest request;
    request.title = "agent";
    // The spec lacks agent_dir, so every case that passes the origin check fails on the spec
    // instead; that shows the origin is checked first.
    request.spec = {{"session_id", "sess-1"}, {"provider", "claude"}};
    request.origin_terminal_id = c.origin_terminal_id;
    request.origin_process_id = c.origin_process_id;
    const HandlerResult result = run(handle_launch_agent(state, request));
    if (c.origin_refused) {
      const auto* error = ending<ErrorThenClose>(result);
      ASSERT_NE(error, nullptr) << describe(result);
      EXPECT_EQ(error->code, "invalid_origin_terminal");
      EXPECT_EQ(error->message, "originating terminal is not registered with this daemon");
    } else {
      const auto* ended = ending<EndConnection>(result);
      ASSERT_NE(ended, nullptr) << describe(result);
      EXPECT_THAT(ended->failure, HasSubstr("invalid agent launch: missing field `agent_dir`"));
    }
  }
  // No case gets far enough to write the agents file.
  EXPECT_FALSE(fs::exists(paths.agents()));
}

TEST_F(RuntimeHandlersTest, ALaunchWhoseRegistryCannotBeSavedIsWithdrawnBeforeAnyWorker) {
  // A directory where agents.json should go makes the save fail.
  fs::create_directories(paths.agents());
  // The spec is complete, so the launch gets as far as the registry save, which the directory at
  // agents.json makes fail.
  agent_runtime::AgentRuntimeSpec spec;
  spec.session_id = "sess-1";
  spec.provider = "claude";
  spec.agent_dir = dir / "agent";
  spec.workspace_dir = dir.path();
  spec.runtime_dir = dir / "agent" / "runtime";
  spec.manifest_file = dir / "agent" / "manifest.json";
  spec.provider_home_dir = dir / "agent" / "home";
  daemon_api::protocol::LaunchAgentRequest request;
  request.title = "agent";
  request.spec = json::to_value(spec);
  ::testing::internal::CaptureStderr();
  const HandlerResult result = run(handle_launch_agent(state, request));
  ::testing::internal::GetCapturedStderr();

  ASSERT_NE(ending<EndConnection>(result), nullptr) << describe(result);
  const RuntimeTable::AgentSnapshot agents = run(state->runtimes.agents());
  EXPECT_TRUE(agents.agents.empty()) << "the registration is withdrawn";
  EXPECT_TRUE(agents.launching.empty()) << "and so is the launch";
  // After the withdrawal the table no longer knows the session id either.
  EXPECT_FALSE(run(state->runtimes.exists("sess-1")));
  // The agent directory was never created, which the test takes as proof that no worker was
  // started.
  EXPECT_FALSE(fs::exists(dir / "agent")) << "no worker was started";
}

TEST_F(RuntimeHandlersTest, AgentCommandNeedsARegisteredAgentWithAWorker) {
  daemon_api::protocol::AgentCommandRequest request{"sess-9", {{"type", "interrupt"}}};
  // An unregistered session gets agent_not_found as a plain ErrorAnswer, not as an error that
  // closes the connection.
  const HandlerResult unknown = run(handle_agent_command(state, request));
  ASSERT_NE(ending<ErrorAnswer>(unknown), nullptr) << describe(unknown);
  EXPECT_EQ(ending<ErrorAnswer>(unknown)->code, "agent_not_found");
  EXPECT_EQ(ending<ErrorAnswer>(unknown)->message, "agent runtime sess-9 is not active");

  // Registered, but its worker is gone: a well-formed command fails for that alone.
  run(state->runtimes.register_agent("sess-9", dir / "agent"));
  const HandlerResult gone = run(handle_agent_command(state, request));
  ASSERT_NE(ending<ErrorAnswer>(gone), nullptr) << describe(gone);
  EXPECT_EQ(ending<ErrorAnswer>(gone)->code, "agent_command_failed");
  EXPECT_THAT(ending<ErrorAnswer>(gone)->message, ::testing::StartsWith("failed to connect to session worker: "));

  // A command keyed "kind" instead of "type" fails with the same code, and its message mentions
  // type.
  const HandlerResult malformed = run(handle_agent_command(state, {"sess-9", {{"kind", "interrupt"}}}));
  ASSERT_NE(ending<ErrorAnswer>(malformed), nullptr) << describe(malformed);
  EXPECT_EQ(ending<ErrorAnswer>(malformed)->code, "agent_command_failed");
  EXPECT_THAT(ending<ErrorAnswer>(malformed)->message, HasSubstr("type"));
}

}  // namespace
}  // namespace zorvane::daemon::server::test
