#pragma once

// Structured Claude sessions through the real daemon (the shipped executable, whose worker runs
// the Claude runtime) with the Claude stand-in as the program: the launch spec's command is the
// provider's structured start, HOME and CLAUDE_CONFIG_DIR are private to the test. An attached
// client sees the events as (type, payload) pairs.

#include "agent_runtime/launch_records.hpp"
#include "claude_stand_in.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "provider/common/context.hpp"
#include "session_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zorvane::agent_runtime::test {

// One event as a client sees it, without its number and time. In an expected table a null payload
// matches any.
struct SeenEvent {
  std::string type;
  nlohmann::json payload;
  bool operator==(const SeenEvent& other) const {
    return type == other.type && (payload.is_null() || other.payload.is_null() || payload == other.payload);
  }
};
std::ostream& operator<<(std::ostream& out, const SeenEvent& event);

// A client attached to a session's worker from its first event.
class AttachedClient {
 public:
  explicit AttachedClient(const std::filesystem::path& socket);

  // A command line, as a client writes it.
  void send(const nlohmann::json& command);
  // The next event; nothing when none comes within the time-out.
  std::optional<SeenEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The events up to and including the first of `type` whose payload holds every member of
  // `fields`; fails the test when it does not come.
  std::vector<SeenEvent> until(const std::string& type, const nlohmann::json& fields = nlohmann::json::object());

 private:
  RawClient client_;
};

// The events of `seen` other than those of the given types.
std::vector<SeenEvent> without(std::vector<SeenEvent> seen, const std::vector<std::string>& types);

// The raw answer to a read_artifact request: the header line and the bytes, or an error frame.
std::string read_artifact(const std::filesystem::path& socket, const std::string& artifact_id);

class ClaudeSessionTest : public ::testing::Test {
 protected:
  ClaudeSessionTest();
  ~ClaudeSessionTest() override;

  std::filesystem::path agent_dir(const std::string& id) const { return temp / "agents" / id; }
  std::filesystem::path socket(const std::string& id) const;
  provider::AgentContext context(const std::string& id) const;
  // The spec the session service would send: the structured start of the stand-in, with
  // `extra_env` as the agent's extra environment.
  AgentRuntimeSpec spec(const std::string& id, const provider::EnvPairs& extra_env = {}) const;
  daemon_api::protocol::ResponseBody launch(const AgentRuntimeSpec& spec);
  // Launches (failing the test when that fails) and attaches a client, which has seen the session
  // become ready.
  AttachedClient start(const std::string& id, const provider::EnvPairs& extra_env = {});
  // The provider session id Claude was started with.
  std::string provider_session(const std::string& id) const;

  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  daemon_api::paths::DaemonPaths paths;
  ClaudeStandIn stand_in;
  std::vector<std::string> launched;
};

}  // namespace zorvane::agent_runtime::test
