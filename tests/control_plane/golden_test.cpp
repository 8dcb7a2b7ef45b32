// Every record and every variant against its golden encoding: written exactly so, and read back
// to the same value.

#include "control_plane/json_body.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace zorvane::control_plane {
namespace {

using test::golden;

// Checks both directions: the compact encoding must equal the file text byte for byte, and
// decoding that text must give the value back.
template <class T>
void expect_golden(const std::string& name, const T& value) {
  const std::string text = golden(name);
  EXPECT_EQ(json::to_compact(value), text) << name;
  try {
    EXPECT_EQ(json::decode<T>(text), value) << name;
  } catch (const json::DecodeError& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
}

TEST(Golden, Summaries) {
  expect_golden("runtime_summary_agent", test::agent_runtime());
  expect_golden("runtime_summary_terminal", test::terminal_runtime());
  expect_golden("agent_summary_without_session", AgentSummary{"codex", std::nullopt});
  expect_golden("active_run_summary_full", test::full_active_run());
  expect_golden("active_run_summary_bare",
                ActiveRunSummary{"active:ab", std::nullopt, "run-1", std::nullopt, std::nullopt, std::nullopt, {}});
  expect_golden("run_summary_full", test::full_run());
  expect_golden("run_summary_defaults", test::default_run());
}

TEST(Golden, EveryActionVariant) {
  // Includes edge values: empty ids, a path with quotes and control characters, the u64 maximum
  // for an offset, and the u32 maximum for a byte count and a session offset.
  const std::pair<const char*, ControlAction> cases[] = {
      {"action_refresh", Refresh{}},
      {"action_stop_runtime", StopRuntime{"rt-1"}},
      {"action_stop_run", StopRun{""}},
      {"action_browse_directory_home", BrowseDirectory{std::nullopt}},
      {"action_browse_directory_empty", BrowseDirectory{""}},
      {"action_add_run_root", AddRunRoot{"/srv/runs"}},
      {"action_resolve_run", ResolveRun{"cat-1"}},
      {"action_resolve_active_run", ResolveActiveRun{"active:ab"}},
      {"action_read_artifact", ReadArtifact{"", "logs/world.log", 0, 65536}},
      {"action_read_active_artifact",
       ReadActiveArtifact{"active:ab", "a \"b\"\n\x1f\t.txt", 18446744073709551615ull, 4294967295u}},
      {"action_read_agent_session", ReadAgentSession{"cat-1", "a1", 4294967295u, 0}},
      {"action_read_active_agent_session", ReadActiveAgentSession{"active:ab", "a1", 10, 1000}},
  };
  // Each action is checked through the text reader, the reader for parsed values, and the body
  // reader given a JSON content type.
  for (const auto& [name, action] : cases) {
    const std::string text = golden(name);
    EXPECT_EQ(encode_action(action), text) << name;
    EXPECT_EQ(decode_action(text), action) << name;
    EXPECT_EQ(decode_action_value(nlohmann::json::parse(text)), action) << name;
    const auto body = read_action_body("application/json", text);
    // The body reader returns a variant, which must hold a ControlAction before std::get is safe
    // to call.
    ASSERT_TRUE(std::holds_alternative<ControlAction>(body)) << name;
    EXPECT_EQ(std::get<ControlAction>(body), action) << name;
  }
}

TEST(Golden, EveryOutputVariant) {
  // Includes a root listing with no parent, names with non-ASCII characters, a manifest without a
  // revision, and chunks with eof set both ways.
  const std::pair<const char*, ControlOutput> cases[] = {
      {"output_directory_root", DirectoryListing{"/", std::nullopt, {}}},
      {"output_directory",
       DirectoryListing{"/home/dev",
                        "/home",
                        {{".config", "/home/dev/.config"}, {"\xC3\xA9t\xC3\xA9", "/home/dev/\xC3\xA9t\xC3\xA9"}}}},
      {"output_workspace_opened", WorkspaceOpened{test::sample_workspace_id(), "/srv/runs"}},
      {"output_run_manifest",
       RunManifest{R"({"schema":"zorvane.run","schema_version":2})", "rev-1", {{"a.log", "r1"}, {"b.log", "r2"}}}},
      {"output_run_manifest_bare", RunManifest{"{}", std::nullopt, {}}},
      {"output_artifact_chunk", ArtifactChunk{"aGVsbG8=", 5, true}},
      {"output_agent_session_page", AgentSessionPage{"a1", "[]", 3, false}},
  };
  // Outputs are checked through encode_output and decode_output directly.
  for (const auto& [name, output] : cases) {
    const std::string text = golden(name);
    EXPECT_EQ(encode_output(output), text) << name;
    EXPECT_EQ(decode_output(text), output) << name;
  }
}

TEST(Golden, ChannelMessages) {
  const DaemonHello hello = make_hello("0b6b2f3c-7d4e-4a5b-9c8d-1e2f3a4b5c6d", "conn-1", "dev box");
  // The three results cover success with no extras, success with an output, and failure with a
  // message.
  const CommandResult ok{"c1", true, std::nullopt, std::nullopt};
  const CommandResult with_output{"c2", true, std::nullopt, ControlOutput{ArtifactChunk{"", 7, true}}};
  const CommandResult failed{"c3", false, "artifact offset is past the end of the file", std::nullopt};
  const std::pair<const char*, DaemonMessage> daemon[] = {
      {"daemon_hello", hello},
      {"daemon_snapshot", test::full_snapshot()},
      {"daemon_snapshot_empty", test::empty_snapshot()},
      {"command_result_ok", ok},
      {"command_result_output", with_output},
      {"command_result_failed", failed},
      {"daemon_pong", Pong{}},
  };
  // Each daemon message must encode and decode exactly as its golden.
  for (const auto& [name, message] : daemon) expect_golden(name, message);

  // The records by themselves are the bytes of their payloads.
  EXPECT_EQ("{\"type\":\"snapshot\",\"payload\":" + encode_snapshot(test::full_snapshot()) + "}",
            golden("daemon_snapshot"));
  // Wrapping the separate payload encoder in type and payload keys must reproduce the whole
  // message, so the two encoders agree byte for byte.
  EXPECT_EQ("{\"type\":\"command_result\",\"payload\":" + encode_command_result(with_output) + "}",
            golden("command_result_output"));
  // The separate result and snapshot codecs must also round-trip without the message wrapper.
  EXPECT_EQ(decode_command_result(encode_command_result(failed)), failed);
  EXPECT_EQ(decode_snapshot(encode_snapshot(test::full_snapshot())), test::full_snapshot());

  const std::pair<const char*, ControlMessage> control[] = {
      {"control_welcome", Welcome{30}},
      {"control_command", ControlCommand{"c1", StopRun{"run-1"}}},
      {"control_ping", Ping{}},
  };
  // Control messages are checked through json::decode and through decode_control_message.
  for (const auto& [name, message] : control) {
    expect_golden(name, message);
    EXPECT_EQ(decode_control_message(golden(name)), message) << name;
  }
}

TEST(Golden, ServiceRecords) {
  const Connection full{"conn-1",
                        "dev box",
                        "0.1.3",
                        {"remote_workspaces_v1", "active_runs_v1"},
                        true,
                        1767225600999,
                        test::full_snapshot()};
  const Connection bare{"conn-2", "laptop", "0.1.2", {}, false, 0, std::nullopt};
  expect_golden("connection_full", full);
  expect_golden("connection_bare", bare);
  // The list golden is the two connection goldens joined with a comma, so the list encoder must
  // add no spaces.
  const std::string list = "[" + golden("connection_full") + "," + golden("connection_bare") + "]";
  EXPECT_EQ(encode_connections({full, bare}), list);
  EXPECT_EQ(decode_connections(list), (std::vector<Connection>{full, bare}));
  EXPECT_EQ(encode_connection(bare), golden("connection_bare"));

  // Quotes and non-ASCII characters in the name check how the enrollment request escapes them.
  const InstanceEnrollmentRequest request{"Zo\xC3\xAB's \"box\""};
  EXPECT_EQ(encode_enrollment_request(request), golden("enrollment_request"));
  // The enrollment golden must decode into these three fields.
  EXPECT_EQ(decode_enrollment(golden("instance_enrollment")),
            (InstanceEnrollment{"inst-1", "ctl_0123456789abcdefghijklmn", "Bearer"}));
  EXPECT_EQ(decode_auth_config(golden("auth_config")), AuthConfig{"client_01"});
}

}  // namespace
}  // namespace zorvane::control_plane
