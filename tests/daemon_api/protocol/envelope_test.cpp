/*
 * Tests the Request and Response envelopes. One sample per variant alternative, in variant order,
 * is compared with a line of requests.jsonl or responses.jsonl, decoded back from that line, and
 * round-tripped through pretty text. Other tests pin decoding rules and exact error texts, the
 * shape of fresh request ids, the Hello and Welcome handshake members, and which version ranges
 * negotiate_version agrees on. Adding a method or response kind means adding a sample in its
 * variant slot and a golden line at the same position.
 */
#include "daemon_api/protocol/envelope.hpp"
#include "record_checks.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;
using vocabulary::InstallPolicy;
using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;

RuntimeDescriptor terminal() { return test::terminal_descriptor(); }

RunDescriptor run() {
  return RunDescriptor{"active:1", "run-1", "/runs/one/run.json", RunTarget{RuntimeTarget{"s-1"}}, std::nullopt};
}

// One request per method, in table order; data/requests.jsonl holds their encodings.
std::vector<RequestBody> every_request() {
  // A non-default install policy, so the golden line shows that it is written.
  LaunchAgentRuntimeRequest launch_runtime = test::minimal_runtime_request();
  launch_runtime.install_policy = InstallPolicy::Never;
  ConnectAgentEnvironmentRequest connect;
  connect.agent_dir = "/agents/a";
  connect.agent_name = "a";
  connect.run_name = "r";
  connect.provider = "claude";
  connect.model = "m";
  connect.internal_base_url = "http://127.0.0.1:8080";
  connect.port = 8080;
  // Only the required members are set, and the optional ones keep their defaults.
  connect.base_path = "/";
  // The order must equal RequestBody's alternative order, because the test asserts index() == i
  // for each sample.
  return {
      Hello::current("zorvane-cli", "0.1.3"),
      method::Status{},
      method::ListRuntimes{},
      method::ListRuns{},
      method::GetRunCatalog{},
      WatchRunCatalogRequest{4},
      AddRunRoot{{"/home/u/runs"}},
      RemoveRunRoot{{"/home/u/runs"}},
      RemoteRunRootRequest{"remote-1", "root-9"},
      method::ListRunRoots{},
      RegisterRunRequest{"run-1", "/runs/one/run.json", RunTarget{ProcessTarget{4242, 0}}, std::nullopt},
      UnregisterRunRequest{"run-1", std::nullopt},
      RegisterAgentRunRequest{"/runs/one/run.json"},
      UnregisterAgentRunRequest{"/runs/one/run.json"},
      CreateTerminalRequest{"/home/u", std::nullopt, std::nullopt, 24, 80},
      connect,
      ReleaseAgentEnvironmentRequest{"c-1"},
      RefreshAgentTranscriptsRequest{"/agents/a", "claude", std::nullopt, false},
      launch_runtime,
      LaunchAgentRequest{"Agent", nlohmann::ordered_json{{"session_id", "s-1"}}, "t-1", 77},
      AgentRuntimeCommandRequest{"/agents/a", nlohmann::ordered_json{{"type", "interrupt"}}},
      AgentCommandRequest{"s-1", nlohmann::ordered_json{{"type", "shutdown"}}},
      AttachTerminalRequest{"t-1", true, TerminalPresentation::Screen, std::nullopt, std::nullopt, 12},
      ResizeTerminalRequest{50, 132},
      method::Heartbeat{},
      method::DetachTerminal{},
      ReplaceDaemonRequest{7, "0.1.3", "/usr/bin/zorvane"},
      StopRequest{StopDaemon{}},
  };
}

// One response per kind, in table order, with the identifiers of data/responses.jsonl.
std::vector<Response> every_response() {
  const RuntimeDescriptor agent{"s-1",        RuntimeKind::Agent, RuntimeState::Running, "Agent",
                                std::nullopt, "/workspace",       std::nullopt,          RuntimeAgent{"claude", "s-1"}};
  // The request ids are not sequential. They must match responses.jsonl, and terminal stream
  // messages use fixed ids from constants.
  return {
      {"req-0", Welcome{7, "d-1", "0.1.3", {kDaemonCapabilities.begin(), kDaemonCapabilities.end()}}},
      {"req-1", StatusResponse{"d-1", "0.1.3", 100, 1, ControlStatus{}}},
      {"req-2", ListRuntimesResponse{{terminal()}}},
      {"req-3", ListRunsResponse{2, {run()}, {{"run-1", "/runs/one/run.json", 5}}}},
      {"req-4",
       CatalogSnapshotJson{nlohmann::ordered_json::parse(R"({"revision":3,"sources":[],"roots":[],"runs":[]})")}},
      {"req-9", ListRunRootsResponse{{{"local", "/home/u/runs"}}}},
      {"req-10", RunResponse{run()}},
      {"req-11", UnregisterRunResponse{true}},
      {"req-15",
       AgentEnvironmentResponse{
           "c-1", "e-1", "a-1", "http://127.0.0.1:9000", "http://127.0.0.1:8080", {{"PORT", "9000"}}, 9000}},
      {"req-16", ReleaseAgentEnvironmentResponse{true}},
      {"req-17", RefreshAgentTranscriptsResponse{false}},
      {"req-14", CreateTerminalResponse{terminal()}},
      {"req-19", LaunchAgentResponse{{agent}}},
      {"req-21", answer::AgentCommand{}},
      {"req-22", AttachTerminalResponse{terminal(), true, true}},
      {std::string(kTerminalReadyId), answer::TerminalReady{}},
      {std::string(kTerminalOutputId), TerminalOutput{13}},
      {"req-23", answer::ResizeTerminal{}},
      {"req-24", answer::Heartbeat{}},
      {std::string(kTerminalResizedId), TerminalResized{{50, 132}}},
      {"req-25", answer::DetachTerminal{}},
      {"req-26", ReplaceDaemonResponse{200, "d-2"}},
      {"req-27", StopResponse{true}},
      Response::error(std::string(kTerminalEndedId), error_code::kTerminalEnded, std::string(kTerminalEndedMessage)),
  };
}

TEST(Envelopes, EveryRequestMethodMatchesItsGoldenAndRoundTrips) {
  const auto bodies = every_request();
  const auto goldens = test::read_data_lines("requests.jsonl");
  // Comparing with the variant size makes a missing alternative fail here instead of going
  // untested.
  ASSERT_EQ(bodies.size(), std::variant_size_v<RequestBody::variant>);
  ASSERT_EQ(goldens.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_EQ(bodies[i].index(), i) << "sample out of table order";
    // The id "req-i" comes from the position, matching the id written in the i-th golden line.
    const Request request{"req-" + std::to_string(i), bodies[i]};
    EXPECT_EQ(json::to_compact(request), goldens[i]);
    EXPECT_EQ(decoded<Request>(goldens[i]), request) << goldens[i];
    // Pretty text must decode to the same value, so decoding does not depend on the compact
    // layout.
    EXPECT_EQ(json::decode<Request>(json::to_pretty(request)), request);
    // The name from method() must be the "method" member written in the golden line.
    EXPECT_NE(goldens[i].find("\"method\":\"" + std::string(request.method()) + "\""), std::string::npos);
  }
}

TEST(Envelopes, EveryResponseKindMatchesItsGoldenAndRoundTrips) {
  const auto responses = every_response();
  const auto goldens = test::read_data_lines("responses.jsonl");
  ASSERT_EQ(responses.size(), std::variant_size_v<ResponseBody::variant>);
  ASSERT_EQ(goldens.size(), responses.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    ASSERT_EQ(responses[i].body.index(), i) << "sample out of table order";
    EXPECT_EQ(json::to_compact(responses[i]), goldens[i]);
    EXPECT_EQ(decoded<Response>(goldens[i]), responses[i]) << goldens[i];
    EXPECT_EQ(json::decode<Response>(json::to_pretty(responses[i])), responses[i]);
    EXPECT_NE(goldens[i].find("\"response\":\"" + std::string(responses[i].kind()) + "\""), std::string::npos);
  }
}

// create_terminal and launch_agent answers carry the same result record, and only the "response"
// tag differs.
TEST(Envelopes, LaunchAgentAndCreateTerminalAnswersCarryTheSameRecord) {
  const CreateTerminalResponse record{terminal()};
  const std::string created = json::to_compact(Response{"a", record});
  const std::string launched = json::to_compact(Response{"a", LaunchAgentResponse{record}});
  const std::string result = R"(,"result":)" + json::to_compact(record) + "}";
  EXPECT_EQ(created, R"({"request_id":"a","response":"create_terminal")" + result);
  EXPECT_EQ(launched, R"({"request_id":"a","response":"launch_agent")" + result);
}

TEST(Envelopes, DecodingRules) {
  // Accepted: null params for a unit method, an unknown "trace" member, members in any order, and
  // an empty request_id.
  const std::pair<const char*, Request> accepted[] = {
      {R"({"request_id":"x","method":"heartbeat","params":null})", Request{"x", method::Heartbeat{}}},
      {R"({"method":"status","request_id":"x","trace":{"a":[1]}})", Request{"x", method::Status{}}},
      {R"({"params":{"rows":1,"cols":2},"method":"resize_terminal","request_id":"q"})",
       Request{"q", ResizeTerminalRequest{1, 2}}},
      {R"({"request_id":"","method":"list_runs"})", Request{"", method::ListRuns{}}},
  };
  for (const auto& [text, request] : accepted) EXPECT_EQ(decoded<Request>(text), request) << text;
  // A unit method writes no params member at all.
  EXPECT_EQ(json::to_compact(Request{"x", method::Heartbeat{}}), R"({"request_id":"x","method":"heartbeat"})");
  // A null result is accepted for a unit answer, and the unknown "extra" member is ignored.
  EXPECT_EQ(decoded<Response>(R"({"response":"heartbeat","request_id":"a","extra":1,"result":null})"),
            (Response{"a", answer::Heartbeat{}}));
}

TEST(Envelopes, DecodeErrors) {
  // Method names are case-sensitive, and the unknown-variant text lists every method in table
  // order. Unit methods refuse any params other than null or absent. Struct methods need a params
  // object, and null is refused. Nested records report their own missing members.
  expect_failures<Request>({
      {R"({"request_id":"x","method":"create_terminal"})", "missing field `params` at line 1 column 45"},
      {R"({"request_id":"x","method":"Status"})",
       "unknown variant `Status`, expected one of `hello`, `status`, `list_runtimes`, `list_runs`, `get_run_catalog`, "
       "`watch_run_catalog`, `add_run_root`, `remove_run_root`, `add_remote_run_root`, `list_run_roots`, "
       "`register_run`, `unregister_run`, `register_agent_run`, `unregister_agent_run`, `create_terminal`, "
       "`connect_agent_environment`, `release_agent_environment`, `refresh_agent_transcripts`, "
       "`launch_agent_runtime`, `launch_agent`, `agent_runtime_command`, `agent_command`, `attach_terminal`, "
       "`resize_terminal`, `heartbeat`, `detach_terminal`, `replace_daemon`, `stop` at line 1 column 35"},
      {R"({"method":"status"})", "missing field `request_id` at line 1 column 19"},
      {R"({"request_id":"x"})", "missing field `method` at line 1 column 18"},
      {R"({"request_id":"x","request_id":"y","method":"status"})", "duplicate field `request_id` at line 1 column 30"},
      {R"({"request_id":"x","method":"status","method":"status"})", "duplicate field `method` at line 1 column 44"},
      {R"({"request_id":"x","method":"stop","params":{},"params":{}})", "duplicate field `params` at line 1 column 54"},
      {R"({"request_id":"x","method":"status","params":1})",
       "invalid type: integer `1`, expected unit variant RequestBody::Status at line 1 column 46"},
      {R"({"request_id":"x","method":"detach_terminal","params":{}})",
       "invalid type: map, expected unit variant RequestBody::DetachTerminal at line 1 column 54"},
      {R"({"request_id":"x","method":"create_terminal","params":null})",
       "invalid type: null, expected struct CreateTerminalRequest at line 1 column 58"},
      {R"({"request_id":7,"method":"status"})", "invalid type: integer `7`, expected a string at line 1 column 15"},
      {R"({"request_id":"x","method":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 28"},
      {R"(["x","status"])", "invalid type: sequence, expected struct Request at line 1 column 0"},
      {R"("status")", "invalid type: string \"status\", expected struct Request at line 1 column 8"},
      {R"({"request_id":"x","method":"stop","params":{"target":{"kind":"run"}}})",
       "missing field `run_id` at line 1 column 67"},
  });
  // The unknown-kind text lists every response kind in table order. An error answer needs a result
  // holding both code and message.
  expect_failures<Response>({
      {R"({"request_id":"x","response":"bye"})",
       "unknown variant `bye`, expected one of `welcome`, `status`, `list_runtimes`, `list_runs`, `run_catalog`, "
       "`run_roots`, `register_run`, `unregister_run`, `agent_environment`, `release_agent_environment`, "
       "`refresh_agent_transcripts`, `create_terminal`, `launch_agent`, `agent_command`, `attach_terminal`, "
       "`terminal_ready`, `terminal_output`, `resize_terminal`, `heartbeat`, `terminal_resized`, `detach_terminal`, "
       "`replace_daemon`, `stop`, `error` at line 1 column 34"},
      {R"({"request_id":"x","response":"error"})", "missing field `result` at line 1 column 37"},
      {R"({"request_id":"x","response":"error","result":{"code":"c"}})", "missing field `message` at line 1 column 58"},
      {R"({"request_id":"x","response":"terminal_ready","result":[]})",
       "invalid type: sequence, expected unit variant ResponseBody::TerminalReady at line 1 column 55"},
      {"7", "invalid type: integer `7`, expected struct Response at line 1 column 1"},
  });
}

// Layout: 32 lower-case hex digits plus hyphens at 8, 13, 18 and 23. Position 14 holds version 4,
// and position 19 holds the variant digit 8, 9, a or b. The 50 ids must all differ.
TEST(RequestIds, FreshOnesAreLowerCaseHyphenatedVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const RequestId id = new_request_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Handshake, HelloWelcomeAndVersionAgreement) {
  // Hello::current writes 7 as both protocol_version and minimum_protocol_version, and omits
  // auth_token when it is unset.
  EXPECT_EQ(
      json::to_compact(Hello::current("zorvane-cli", "0.1.3")),
      R"({"protocol_version":7,"minimum_protocol_version":7,"client_name":"zorvane-cli","client_version":"0.1.3"})");
  Hello scoped = Hello::current("zorvane-cli", "0.1.3");
  scoped.auth_token = "tok";
  // The last 20 characters are exactly `,"auth_token":"tok"}`, so the token is appended as the
  // final member.
  EXPECT_EQ(json::to_compact(scoped).substr(json::to_compact(scoped).size() - 20), R"(,"auth_token":"tok"})");
  const std::string base =
      R"({"protocol_version":7,"minimum_protocol_version":7,"client_name":"c","client_version":"v")";
  // An omitted and a null auth_token decode to equal values.
  EXPECT_EQ(decoded<Hello>(base + "}"), decoded<Hello>(base + R"(,"auth_token":null})"));
  expect_failures<Hello>(
      {{R"({"protocol_version":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
       {R"({"protocol_version":7})", "missing field `minimum_protocol_version` at line 1 column 22"}});
  // capabilities defaults to empty when omitted.
  EXPECT_TRUE(decoded<Welcome>(R"({"protocol_version":7,"daemon_id":"d","daemon_version":"v"})").capabilities.empty());
  expect_failures<Welcome>(
      {{R"({"protocol_version":7,"daemon_version":"v"})", "missing field `daemon_id` at line 1 column 43"}});

  struct Range {
    std::uint16_t minimum, maximum;
    std::optional<std::uint16_t> agreed;
  };
  // In these cases the answer is 7 whenever [minimum, maximum] contains 7, and nullopt otherwise,
  // including for the inverted range 9 to 5.
  const Range ranges[] = {{7, 7, 7},           {5, 9, 7}, {0, 65535, 7}, {8, 9, std::nullopt}, {3, 6, std::nullopt},
                          {9, 5, std::nullopt}};
  for (const auto& r : ranges)
    EXPECT_EQ(negotiate_version(r.minimum, r.maximum), r.agreed) << r.minimum << "-" << r.maximum;
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
