/*
 * Tests the JSON form of agent launch, agent command, agent environment and transcript refresh
 * messages. It checks that omitted optional members are written back explicitly, in a fixed member
 * order, and that encodings match a golden file and round trip. It also pins exact decode error
 * texts with line and column, integer bounds and how unknown members are treated.
 */
#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/agent_environment.hpp"
#include "record_checks.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;

// Only the required members, with no opening or closing brace, so tests can append optional
// members before closing the object. The column numbers in DecodeErrors count across this text.
const char* const kRequiredRuntimeMembers =
    R"("title":"t","provider":"claude","name":"n","agent_dir":"/agents/n","model":"m","permission_mode":"default",)"
    R"("initial_prompt":"go","system_prompt":"sys","auto_continue_prompt":"more")";

using test::minimal_runtime_request;
using vocabulary::InstallPolicy;

LaunchAgentRuntimeRequest full_runtime_request() {
  LaunchAgentRuntimeRequest r = minimal_runtime_request();
  r.binary = "/sandbox-bin/claude";
  r.version = "2.1.0";
  r.install_policy = InstallPolicy::IfMissing;
  r.workspace_dir = "/workspace";
  r.environment_connection_id = "c-1";
  // Duplicate env keys and an empty extra argument must both survive the round trip, so env is
  // kept as ordered pairs rather than a map.
  r.env = {{"A", "1"}, {"A", "2"}};
  r.run_file = "/runs/r/run.json";
  r.extra_args = {"--verbose", ""};
  r.bare = true;
  return r;
}

TEST(AgentLaunchJson, LaunchAgentRuntimeRequestWritesEveryMember) {
  const auto read = decoded<LaunchAgentRuntimeRequest>(std::string("{") + kRequiredRuntimeMembers + "}");
  EXPECT_EQ(read, minimal_runtime_request());
  // Every optional member is written even when omitted on input: null, an empty array, false, or
  // "prompt" for install_policy.
  EXPECT_EQ(json::to_compact(read),
            R"({"title":"t","provider":"claude","name":"n","binary":null,"version":null,"install_policy":"prompt",)"
            R"("agent_dir":"/agents/n","workspace_dir":null,"environment_connection_id":null,"model":"m",)"
            R"("permission_mode":"default","initial_prompt":"go","system_prompt":"sys","auto_continue_prompt":"more",)"
            R"("env":[],"run_file":null,"extra_args":[],"bare":false})");
  // The golden file ends with a newline that compact encoding does not write.
  EXPECT_EQ(json::to_compact(full_runtime_request()) + "\n", test::read_data_file("launch_agent_runtime_request.json"));
  test::expect_round_trip(full_runtime_request());
}

TEST(AgentLaunchJson, LaunchAndCommandRequests) {
  // The launch record passes through with its members in the order they came.
  const std::string spec_text =
      R"({"session_id":"s","provider":"claude","agent_dir":"/a","owner":{"pid":5,"start_ticks":null}})";
  // spec is kept as ordered_json and passed through, so its key order and its null start_ticks
  // come back verbatim.
  const auto launch = decoded<LaunchAgentRequest>(R"({"title":"Agent","spec":)" + spec_text + "}");
  EXPECT_EQ(json::to_compact(launch),
            R"({"title":"Agent","spec":)" + spec_text + R"(,"origin_terminal_id":null,"origin_process_id":null})");
  const nlohmann::ordered_json spec = launch.spec;
  // 4294967295 is the u32 maximum and is accepted; one more is rejected in DecodeErrors.
  test::expect_round_trip(LaunchAgentRequest{"Agent", spec, "t-1", 4294967295u});
  EXPECT_EQ(decoded<LaunchAgentRequest>(R"({"spec":{},"title":"x","origin_process_id":0})").origin_process_id, 0u);

  const AgentCommandRequest command{
      "r-1", nlohmann::ordered_json::parse(R"({"type":"send_message","text":"hi","message_id":"m"})")};
  EXPECT_EQ(json::to_compact(command),
            R"({"runtime_id":"r-1","command":{"type":"send_message","text":"hi","message_id":"m"}})");
  // The unknown "whatever" member is ignored, and member order does not matter when decoding.
  EXPECT_EQ(decoded<AgentCommandRequest>(R"({"whatever":[{}],"command":{"type":"interrupt"},"runtime_id":"r-1"})"),
            (AgentCommandRequest{"r-1", nlohmann::ordered_json{{"type", "interrupt"}}}));
  const AgentRuntimeCommandRequest by_dir{"/agents/n", nlohmann::ordered_json{{"type", "shutdown"}}};
  EXPECT_EQ(json::to_compact(by_dir), R"({"agent_dir":"/agents/n","command":{"type":"shutdown"}})");
  test::expect_round_trip(by_dir);
}

TEST(AgentLaunchJson, DecodeErrors) {
  const std::string base = std::string("{") + kRequiredRuntimeMembers;
  // An explicit null is refused for install_policy, env, extra_args and bare, so null does not
  // stand for the default. The policy is spelled with a hyphen, "if-missing", and each env entry
  // must be a two-element array of strings.
  expect_failures<LaunchAgentRuntimeRequest>({
      {base + R"(,"install_policy":null})", "expected value at line 1 column 200"},
      {base + R"(,"env":null})", "invalid type: null, expected a sequence at line 1 column 192"},
      {base + R"(,"extra_args":null})", "invalid type: null, expected a sequence at line 1 column 199"},
      {base + R"(,"bare":null})", "invalid type: null, expected a boolean at line 1 column 193"},
      {base + R"(,"install_policy":"if_missing"})",
       "unknown variant `if_missing`, expected one of `never`, `prompt`, `if-missing` at line 1 column 211"},
      {base + R"(,"env":[["A"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 194"},
      {base + R"(,"env":[{"A":"1"}]})", "invalid type: map, expected a tuple of size 2 at line 1 column 189"},
      {base + R"(,"env":[["A",1]]})", "invalid type: integer `1`, expected a string at line 1 column 195"},
      {R"({"title":"t"})", "missing field `provider` at line 1 column 13"},
  });
  expect_failures<LaunchAgentRequest>({
      {R"({"title":"t"})", "missing field `spec` at line 1 column 13"},
      {R"({"title":"t","spec":{},"title":"u"})", "duplicate field `title` at line 1 column 30"},
      {R"({"title":"t","spec":{},"origin_process_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"title":"t","spec":{},"origin_process_id":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
  });
  expect_failures<AgentCommandRequest>({{R"({"runtime_id":"r"})", "missing field `command` at line 1 column 18"}});
  expect_failures<AgentRuntimeCommandRequest>({{R"({"command":{}})", "missing field `agent_dir` at line 1 column 14"}});
  // A lone 0xC3 lead byte is invalid UTF-8, and encoding throws EncodeError instead of writing it.
  EXPECT_THROW(json::to_compact(AgentRuntimeCommandRequest{"/agents/\xC3", {}}), json::EncodeError);
}

TEST(AgentEnvironmentJson, RequestsAndResponses) {
  const std::string required =
      R"({"agent_dir":"/agents/n","agent_name":"n","run_name":"run","provider":"claude","model":"m",)"
      R"("internal_base_url":"http://127.0.0.1:8080","port":8080,"base_path":"/api"})";
  const auto connect = decoded<ConnectAgentEnvironmentRequest>(required);
  // As with the runtime request, omitted optional members are written as null, an empty array or
  // false.
  EXPECT_EQ(json::to_compact(connect),
            R"({"agent_dir":"/agents/n","agent_name":"n","run_name":"run","provider":"claude","model":"m",)"
            R"("internal_base_url":"http://127.0.0.1:8080","port":8080,"internal_socket":null,"base_path":"/api",)"
            R"("additional_routes":[],"run_file":null,"claude_native_sandbox":false})");
  ConnectAgentEnvironmentRequest full = connect;
  full.internal_socket = "/tmp/env.sock";
  full.additional_routes = {{"/events", "/api/events"}};
  full.run_file = "/runs/r/run.json";
  full.claude_native_sandbox = true;
  test::expect_round_trip(full);

  const AgentEnvironmentResponse env{
      "c-1", "sess", "a-1", "http://127.0.0.1:9000/api", "http://127.0.0.1:8080/api", {{"X", "1"}, {"X", "2"}}, 9000};
  EXPECT_EQ(json::to_compact(env),
            R"({"connection_id":"c-1","session":"sess","agent_id":"a-1","base_url":"http://127.0.0.1:9000/api",)"
            R"("internal_base_url":"http://127.0.0.1:8080/api","env":[["X","1"],["X","2"]],"proxy_port":9000})");
  test::expect_round_trip(env);
  EXPECT_EQ(json::to_compact(ReleaseAgentEnvironmentRequest{"c-1"}), R"({"connection_id":"c-1"})");
  EXPECT_EQ(json::to_compact(ReleaseAgentEnvironmentResponse{false}), R"({"released":false})");
  EXPECT_EQ(json::to_compact(RefreshAgentTranscriptsRequest{"/agents/n", "codex", std::nullopt, false}),
            R"({"agent_dir":"/agents/n","provider":"codex","binary":null,"bare":false})");
  EXPECT_EQ(json::to_compact(RefreshAgentTranscriptsResponse{true}), R"({"changed":true})");
  // An omitted bare decodes as false, but an explicit null is refused further below.
  EXPECT_FALSE(decoded<RefreshAgentTranscriptsRequest>(R"({"provider":"codex","agent_dir":"/a"})").bare);

  const std::string head = required.substr(0, required.size() - 1);
  // port is bounded to u16, so 65536 and -1 fail. A route with three elements fails as trailing
  // characters.
  expect_failures<ConnectAgentEnvironmentRequest>({
      {R"({"agent_dir":"/a","agent_name":"n","run_name":"r","provider":"p","model":"m","internal_base_url":"u","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 113"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {head + R"(,"additional_routes":[["a","b","c"]]})", "trailing characters at line 1 column 197"},
  });
  expect_failures<AgentEnvironmentResponse>({
      {R"({"connection_id":"c","session":"s","agent_id":"a","base_url":"b","internal_base_url":"i","proxy_port":1})",
       "missing field `env` at line 1 column 104"},
  });
  expect_failures<RefreshAgentTranscriptsRequest>({{R"({"agent_dir":"/a","provider":"p","bare":null})",
                                                    "invalid type: null, expected a boolean at line 1 column 44"}});
  std::string port_zero = required;
  // "8080," matches only the port member, since the URL's 8080 is followed by a quote. Four
  // characters are replaced by "0", and port 0 is accepted.
  port_zero.replace(port_zero.find("8080,"), 4, "0");
  EXPECT_EQ(decoded<ConnectAgentEnvironmentRequest>(port_zero).port, 0);
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
