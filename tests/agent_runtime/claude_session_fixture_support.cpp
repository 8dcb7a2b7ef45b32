#include "agent_runtime/socket_path.hpp"
#include "claude_session_fixture.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "json/codec.hpp"
#include "provider/claude/claude_agent.hpp"
#include "provider/common/manifest.hpp"
#include "test_support/build_paths.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <iostream>

namespace zorvane::agent_runtime::test {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

// gtest prints SeenEvent through this, for example in the PrintToString calls of until's failure
// message.
std::ostream& operator<<(std::ostream& out, const SeenEvent& event) {
  return out << event.type << " " << event.payload.dump();
}

// The attach command must be the first line sent, and the first line read back must carry a ready
// frame; the check is a substring search on the compact form, and it is an EXPECT, so a missing
// ready still yields a client.
AttachedClient::AttachedClient(const fs::path& socket) : client_(socket) {
  send({{"type", "attach"}});
  const std::optional<std::string> ready = client_.line();
  EXPECT_TRUE(ready && ready->find(R"("type":"ready")") != std::string::npos) << ready.value_or("nothing");
}

// The trailing newline frames the command as one line.
void AttachedClient::send(const nlohmann::json& command) { client_.send(command.dump() + "\n"); }

// A time-out gives nothing. A frame that is not an event fails the test and also gives nothing,
// which ends an until loop too. A line that is not JSON makes parse throw.
std::optional<SeenEvent> AttachedClient::next(std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = client_.line(timeout);
  if (!line) return std::nullopt;
  const nlohmann::json frame = nlohmann::json::parse(*line);
  if (frame["type"] != "event") {
    ADD_FAILURE() << "not an event: " << *line;
    return std::nullopt;
  }
  return SeenEvent{frame["event"]["type"], frame["event"]["payload"]};
}

// Every event read is kept, the match included. An event of the right type whose payload is not an
// object is kept but never matches. With empty fields, the first event of the type with an object
// payload ends the wait. Example: until("session.status", {{"status","idle"}}) keeps going past a
// status of "working".
std::vector<SeenEvent> AttachedClient::until(const std::string& type, const nlohmann::json& fields) {
  std::vector<SeenEvent> seen;
  for (;;) {
    std::optional<SeenEvent> event = next();
    if (!event) {
      ADD_FAILURE() << "no " << type << " " << fields.dump() << " after " << ::testing::PrintToString(seen);
      return seen;
    }
    seen.push_back(*event);
    if (event->type != type || !event->payload.is_object()) continue;
    bool matches = true;
    for (const auto& [key, value] : fields.items()) {
      matches = matches && event->payload.contains(key) && event->payload[key] == value;
    }
    if (matches) return seen;
  }
}

// seen is taken by value, so the caller's vector is left unchanged.
std::vector<SeenEvent> without(std::vector<SeenEvent> seen, const std::vector<std::string>& types) {
  std::erase_if(
      seen, [&](const SeenEvent& event) { return std::find(types.begin(), types.end(), event.type) != types.end(); });
  return seen;
}

// A fresh connection per request keeps this answer apart from the event stream of any attached
// client.
std::string read_artifact(const fs::path& socket, const std::string& artifact_id) {
  RawClient client(socket);
  client.send(nlohmann::json{{"type", "read_artifact"}, {"artifact_id", artifact_id}}.dump() + "\n");
  return client.rest();
}

// Members are built in declaration order, so temp exists before paths is derived from its
// canonical form, and stand_in exists before the body reads its variables.
ClaudeSessionTest::ClaudeSessionTest()
    : paths(daemon_api::paths::DaemonPaths::from_roots(fs::canonical(temp.path()) / "run",
                                                       fs::canonical(temp.path()) / "state")) {
  // The daemon, its workers and Claude inherit this: a private HOME and Claude folder.
  env.set("ZORVANE_HOME", (temp / "home").string())
      .set("HOME", (temp / "home").string())
      .set("ZORVANE_DAEMON_RUNTIME_DIR", (temp / "run").string())
      .set("ZORVANE_DAEMON_STATE_DIR", (temp / "state").string())
      .set("XDG_RUNTIME_DIR", (temp / "xdg").string())
      .unset("ZORVANE_AGENT_CONTROL_SOCKET")
      .unset("ZORVANE_AGENT_CONTROL_TOKEN")
      .unset("ZORVANE_AGENT_CONTROL_TOKEN_FILE")
      .unset("ANTHROPIC_OAUTH_TOKEN")
      .unset("CLAUDE_CODE_OAUTH_TOKEN");
  for (const auto& [name, value] : stand_in.env()) env.set(name, value);
  // This runs last, so a daemon started here inherits the whole environment built above.
  daemon_api::client::ensure_with_executable(paths, zorvane::test::zorvane_bin());
}

ClaudeSessionTest::~ClaudeSessionTest() {
  // What a failure needs to be understood: each session's worker log and the end of its events.
  if (HasFailure()) {
    // For each launched id, the worker log and at most the last 2000 bytes of the event log are
    // printed: a 5000-byte log prints from offset 3000.
    for (const std::string& id : launched) {
      const std::string events = util::read_file_if_exists(agent_dir(id) / "runtime" / kEventLogFile).value_or("");
      std::cerr << id << " worker log:\n"
                << util::read_file_if_exists(agent_dir(id) / "logs" / "session-worker.log").value_or("") << id
                << " last events:\n"
                << events.substr(events.size() > 2000 ? events.size() - 2000 : 0) << "\n";
    }
    std::cerr << "daemon log:\n" << util::read_file_if_exists(paths.log()).value_or("") << "\n";
  }
  // Errors are turned into test failures so that no exception leaves the destructor. Each runtime
  // is stopped before the daemon itself.
  try {
    daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
    for (const std::string& id : launched) client.exchange(protocol::StopRequest{protocol::StopRuntime{id}});
    client.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}}).stopped;
  } catch (const util::Error& error) {
    ADD_FAILURE() << "stopping the daemon: " << error.what();
  }
}

fs::path ClaudeSessionTest::socket(const std::string& id) const { return socket_path(agent_dir(id)); }

// The eight paths are positional and must follow the field order of the provider's path type.
provider::AgentContext ClaudeSessionTest::context(const std::string& id) const {
  const fs::path dir = agent_dir(id);
  provider::AgentContext context;
  context.paths = {stand_in.workspace(),       dir / "runtime" / "system_prompt.md",
                   dir / "manifest.json",      dir / "session",
                   dir / "transcripts",        dir / "runtime",
                   dir / "logs" / "agent.log", dir / "home"};
  context.settings.structured = true;
  context.settings.permission_mode = "default";
  return context;
}

// The directories are created before structured_start sees the context, and extra_env goes into
// the agent settings the command is built from.
AgentRuntimeSpec ClaudeSessionTest::spec(const std::string& id, const provider::EnvPairs& extra_env) const {
  provider::AgentContext agent = context(id);
  agent.paths.create_dirs();
  agent.settings.extra_env = extra_env;
  const provider::claude::ClaudeAgent claude(ClaudeStandIn::program().string());
  AgentRuntimeSpec spec;
  spec.session_id = id;
  spec.provider = "claude";
  spec.agent_dir = agent_dir(id);
  spec.workspace_dir = agent.paths.workspace_dir;
  spec.runtime_dir = agent.paths.runtime_dir;
  spec.manifest_file = agent.paths.manifest_file;
  spec.provider_home_dir = agent.paths.agent_home_dir;
  spec.command = *claude.structured_start(agent);
  return spec;
}

protocol::ResponseBody ClaudeSessionTest::launch(const AgentRuntimeSpec& spec) {
  protocol::LaunchAgentRequest request;
  request.title = "Claude " + spec.session_id;
  request.spec = json::to_value(spec);
  // The id is recorded before the exchange, so the destructor stops it and dumps its logs even
  // when the launch is refused.
  launched.push_back(spec.session_id);
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  return client.exchange(std::move(request));
}

AttachedClient ClaudeSessionTest::start(const std::string& id, const provider::EnvPairs& extra_env) {
  const protocol::ResponseBody answer = launch(spec(id, extra_env));
  // This is an EXPECT, so a refused launch still goes on to attach, and the attach then fails on
  // its own.
  EXPECT_TRUE(std::holds_alternative<protocol::LaunchAgentResponse>(answer)) << json::to_compact(answer);
  AttachedClient client(socket(id));
  client.until("session.status", {{"status", "idle"}});
  return client;
}

// Gives an empty string when no provider session id has been recorded for the agent.
std::string ClaudeSessionTest::provider_session(const std::string& id) const {
  return provider::read_session_id(context(id)).value_or("");
}

}  // namespace zorvane::agent_runtime::test
