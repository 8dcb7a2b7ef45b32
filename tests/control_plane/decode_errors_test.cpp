// What each reader refuses, with the exact texts (and positions where reading from text gives
// them), and the lenient forms it accepts.

#include "fixtures.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zorvane::control_plane {
namespace {

using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;
using zorvane::test::expect_error;

// One table row: the JSON text given to a reader and the exact what() text its DecodeError must
// carry.
struct Case {
  const char* input;
  const char* message;
};

// The whole message is compared, so a shifted column or a changed wording fails. The input is
// streamed after the comparison so that a failure names its row.
template <class T>
void expect_errors(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(expect_error<json::DecodeError>([&] { json::decode<T>(c.input); }), c.message) << c.input;
  }
}

TEST(SummaryErrors, Table) {
  // Positions point just past the offending token. In {"run_id":"r"} the missing id is reported
  // after the closing brace, at column 14. In the first duplicate row the second "name" ends at
  // column 27, and a null in the earlier slot (four characters instead of three) moves this to 28.
  // A null activity is refused at its first character (22) with "expected value", while a null
  // string field is reported after the null (27). An empty array is read as the positional form
  // and needs 11 elements.
  expect_errors<CatalogRunSummary>({
      {R"({"run_id":"r"})", "missing field `id` at line 1 column 14"},
      {R"({"id":"x","name":"a","name":"b"})", "duplicate field `name` at line 1 column 27"},
      {R"({"id":"x","name":null,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {R"({"id":"x","activity":"active"})",
       "unknown variant `active`, expected one of `running`, `inactive`, `unknown` at line 1 column 29"},
      {R"({"id":"x","activity":"Running"})",
       "unknown variant `Running`, expected one of `running`, `inactive`, `unknown` at line 1 column 30"},
      {R"({"id":"x","activity":null})", "expected value at line 1 column 22"},
      {R"({"id":"x","catalog_id":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"id":"x","run_file":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"("x")", "invalid type: string \"x\", expected struct RunSummary at line 1 column 3"},
      {"[]", "invalid length 0, expected struct RunSummary with 11 elements at line 1 column 2"},
      {R"({"id":"x",)", "EOF while parsing a value at line 1 column 10"},
  });
  // With neither required key present, active_run_id is reported. Once it is present, run_id
  // becomes the missing field. A nested agent without an id is reported inside the agents array,
  // at column 56.
  expect_errors<ActiveRunSummary>({
      {R"({"name":"n"})", "missing field `active_run_id` at line 1 column 12"},
      {R"({"active_run_id":"a"})", "missing field `run_id` at line 1 column 21"},
      {R"({"active_run_id":"a","run_id":"r","agents":null})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {R"({"active_run_id":"a","run_id":"r","agents":[{"name":"n"}]})", "missing field `id` at line 1 column 56"},
      {R"(["a"])", "invalid length 2, expected struct ActiveRunSummary with 7 elements at line 1 column 5"},
  });
  // Variant names are case-sensitive. A kind given as a one-key map must hold null, so the integer
  // 1 is refused. The positional form needs all six elements.
  expect_errors<RuntimeSummary>({
      {R"({"id":"r","title":"t","kind":"Agent"})",
       "unknown variant `Agent`, expected `terminal` or `agent` at line 1 column 36"},
      {R"({"id":"r","title":"t","kind":"agent","state":"paused"})",
       "unknown variant `paused`, expected one of `starting`, `running`, `stopping`, `exited`, `failed` at line 1 "
       "column 53"},
      {R"({"id":"r","title":"t","kind":{"agent":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 39"},
      {R"({"id":"r","title":"t","kind":"agent","state":"running","cwd":"/","agent":"x"})",
       "invalid type: string \"x\", expected struct AgentSummary at line 1 column 76"},
      {R"(["r","t","agent","running","/"])",
       "invalid length 5, expected struct RuntimeSummary with 6 elements at line 1 column 31"},
  });
  // In ["p",null,1] the third element starts at column 11 and is reported as trailing characters,
  // not as a wrong length.
  expect_errors<AgentSummary>({
      {R"(["p"])", "invalid length 1, expected struct AgentSummary with 2 elements at line 1 column 5"},
      {R"(["p",null,1])", "trailing characters at line 1 column 11"},
  });
  // The empty positional form reports the four elements it expects.
  expect_errors<ActiveAgentSummary>({
      {"[]", "invalid length 0, expected struct ActiveAgentSummary with 4 elements at line 1 column 2"},
  });
  // One bad word anywhere makes the whole snapshot, and the list of connections, unreadable.
  std::string list = "[" + test::golden("connection_full") + "]";
  // The first "exited" in the golden is replaced, counting its 8 characters with both quotes, by
  // "paused", which is not a valid state. The golden must contain "exited", because the full
  // snapshot holds the exited terminal runtime. If it did not, find would return npos and replace
  // would throw.
  list.replace(list.find("\"exited\""), 8, "\"paused\"");
  // One bad state deep inside the nested snapshot fails the whole list, rather than dropping that
  // one connection.
  EXPECT_NE(expect_error<json::DecodeError>([&] { decode_connections(list); }).find("unknown variant `paused`"),
            std::string::npos);
}

TEST(SummaryReading, LenientForms) {
  // Keys come in any order, an unknown key with nested content is ignored, a null agent becomes
  // nullopt, and a kind written as a one-key map with a null value reads as the unit variant.
  EXPECT_EQ(
      json::decode<RuntimeSummary>(
          R"({"agent":null,"id":"r","cwd":"/","title":"t","kind":{"agent":null},"state":"running","x":{"y":[1]}})"),
      (RuntimeSummary{"r", "t", RuntimeKind::Agent, RuntimeState::Running, "/", std::nullopt}));
  // The positional form fills the fields in declaration order. A nested object with a null
  // session_id becomes nullopt.
  EXPECT_EQ(
      json::decode<RuntimeSummary>(R"(["r","t","terminal","exited","/",{"provider":"p","session_id":null}])"),
      (RuntimeSummary{"r", "t", RuntimeKind::Terminal, RuntimeState::Exited, "/", AgentSummary{"p", std::nullopt}}));
  // An absent optional key gives the same result as an explicit null.
  EXPECT_EQ(json::decode<AgentSummary>(R"({"provider":"p"})"), (AgentSummary{"p", std::nullopt}));
  // A three-element array reaches run_id at index 2; each missing later element takes its default.
  EXPECT_EQ(json::decode<ActiveRunSummary>(R"(["a",null,"r"])"),
            (ActiveRunSummary{"a", std::nullopt, "r", std::nullopt, std::nullopt, std::nullopt, {}}));
  // Only `id`: defaults on reading, every key but workspace_id on writing again.
  const auto only_id = json::decode<CatalogRunSummary>(R"({"id":"x","unknown":[{"a":1}]})");
  // Decoding must give exactly the fixture that sets only id.
  EXPECT_EQ(only_id, test::default_run());
  EXPECT_EQ(json::to_compact(only_id), test::golden("run_summary_defaults"));
  // The positional form with only the id gives the same defaults.
  EXPECT_EQ(json::decode<CatalogRunSummary>(R"(["x"])"), test::default_run());
}

TEST(ActionErrors, Table) {
  // Wraps decode_action so that each row yields just the error text.
  const auto run = [](const char* text) { return expect_error<json::DecodeError>([&] { decode_action(text); }); };
  // Errors on the tag carry positions. In {"action":"stop"} the tag string ends at column 16, and
  // in {} the missing tag is reported after the brace, at column 2. The numeric rows set the
  // limits: offsets are u64, while max_bytes and the agent-session offset are u32. 1e3 and 2^64
  // (18446744073709551616, one past the u64 maximum) are read as floating point, so they are
  // refused as floats rather than as out of range. 2^32 (4294967296) is one past the u32 maximum.
  const Case cases[] = {
      {R"({})", "missing field `action` at line 1 column 2"},
      {R"({"runtime_id":"r"})", "missing field `action` at line 1 column 18"},
      {R"("refresh")",
       "invalid type: string \"refresh\", expected internally tagged enum ControlAction at line 1 column 9"},
      {R"(null)", "invalid type: null, expected internally tagged enum ControlAction at line 1 column 4"},
      {R"({"action":"stop"})",
       "unknown variant `stop`, expected one of `refresh`, `stop_runtime`, `stop_run`, `browse_directory`, "
       "`add_run_root`, `resolve_run`, `resolve_active_run`, `read_artifact`, `read_active_artifact`, "
       "`read_agent_session`, `read_active_agent_session` at line 1 column 16"},
      {R"({"action":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {R"({"action":"refresh","action":"refresh"})", "duplicate field `action` at line 1 column 28"},
      {R"({"action":"refresh"} {})", "trailing characters at line 1 column 22"},
      {R"({"action":"refresh","x":[1,]})", "trailing comma at line 1 column 28"},
      // Found while building the variant: no position.
      {R"({"action":"stop_run"})", "missing field `run_id`"},
      {R"({"action":"add_run_root"})", "missing field `path`"},
      {R"({"action":"add_run_root","path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"offset":1,"action":"read_artifact"})", "missing field `catalog_id`"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":-1,"max_bytes":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":"10","max_bytes":1})",
       "invalid type: string \"10\", expected u64"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":1.5,"max_bytes":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":1e3,"max_bytes":1})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":18446744073709551616,"max_bytes":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":0,"max_bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"read_agent_session","catalog_id":"c","agent_id":"a","offset":4294967296,"limit":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"stop_runtime","runtime_id":null})", "invalid type: null, expected a string"},
      {R"({"action":"browse_directory","path":5})", "invalid type: integer `5`, expected a string"},
  };
  // Each message is compared in full, and the input is attached so a failing row can be
  // identified.
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.message) << c.input;
  // Parsed members: no positions at all.
  EXPECT_EQ(expect_error<json::DecodeError>([] {
              // decode_action_value receives an already parsed nlohmann value, so there is no text
              // to point into and no " at line" suffix.
              decode_action_value(nlohmann::json::parse(R"({"action":"stop"})"));
            }).find(" at line"),
            std::string::npos);
  // The same missing-tag error as the text reader, without its position.
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_action_value(nlohmann::json::parse(R"({"run_id":"r"})")); }),
            "missing field `action`");
}

TEST(ActionReading, TagAnywhereAndForeignMembersDropped) {
  // runtime_id means nothing to Refresh and is dropped instead of refused.
  EXPECT_EQ(decode_action(R"({"action":"refresh","runtime_id":"r"})"), ControlAction{Refresh{}});
  // Spaces around the colon and a tag placed after other members are accepted.
  EXPECT_EQ(decode_action(R"({"runtime_id":"r", "action" : "stop_runtime"})"), ControlAction{StopRuntime{"r"}});
  // An absent path and a null path both give a BrowseDirectory with no path.
  EXPECT_EQ(decode_action(R"({"action":"browse_directory"})"), ControlAction{BrowseDirectory{}});
  EXPECT_EQ(decode_action(R"({"action":"browse_directory","path":null})"), ControlAction{BrowseDirectory{}});
  // offset is u64, so 2^32 fits there, and a max_bytes of 0 is accepted.
  EXPECT_EQ(
      decode_action(R"({"action":"read_artifact","catalog_id":"c","path":"p","offset":4294967296,"max_bytes":0})"),
      ControlAction(ReadArtifact{"c", "p", 4294967296ull, 0}));
  // Every member except the tag and run_id is foreign to StopRun and must vanish.
  const auto forwarded =
      decode_action(R"({"note":1,"run_id":"r\u00e9","x":{"a":[{}]},"action":"stop_run","y":[null]})");
  EXPECT_EQ(encode_action(forwarded), "{\"action\":\"stop_run\",\"run_id\":\"r\xC3\xA9\"}");
  // The tag as an integer position is refused by the text readers.
  expect_error<json::DecodeError>([] { decode_action(R"({"action":0})"); });
}

TEST(OutputErrors, Table) {
  // ControlOutput is adjacently tagged: type names the variant and value holds its record. The
  // array form is refused at column 0, before anything is read. Variant names are case-sensitive,
  // a repeated value is refused, and artifact_revisions may not be null. next_offset is u64 in
  // artifact_chunk but u32 in agent_session_page, so 2^32 and 0.5 fail only in the latter.
  expect_errors<ControlOutput>({
      {R"({"type":"workspace_opened"})", "missing field `value` at line 1 column 27"},
      {R"({"value":{"path":"/","directories":[]}})", "missing field `type` at line 1 column 39"},
      {R"({"type":"Directory","value":{}})",
       "unknown variant `Directory`, expected one of `directory`, `workspace_opened`, `run_manifest`, "
       "`artifact_chunk`, `agent_session_page` at line 1 column 19"},
      {R"({"type":1,"value":{}})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"directory","type":"directory","value":{}})", "duplicate field `type` at line 1 column 26"},
      {R"({"type":"run_manifest","value":{"json":"{}"},"value":{"json":"{}"}})",
       "duplicate field `value` at line 1 column 52"},
      {R"(["directory",{}])",
       "invalid type: sequence, expected adjacently tagged enum ControlOutput at line 1 column 0"},
      {R"({"type":"directory","value":{"path":"/"}})", "missing field `directories` at line 1 column 40"},
      {R"({"type":"directory","value":{"path":"/","directories":null}})",
       "invalid type: null, expected a sequence at line 1 column 58"},
      {R"({"type":"directory","value":{"path":"/","directories":[{"name":"a"}]}})",
       "missing field `path` at line 1 column 67"},
      {R"({"type":"run_manifest","value":{"json":"{}","artifact_revisions":null}})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"type":"artifact_chunk","value":{"content_base64":"","next_offset":-1,"eof":true}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {R"({"type":"artifact_chunk","value":{"content_base64":"","next_offset":1,"eof":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 82"},
      {R"({"type":"agent_session_page","value":{"agent_id":"a","messages_json":"[]","next_offset":4294967296,"eof":true}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
      {R"({"type":"agent_session_page","value":{"agent_id":"a","messages_json":"[]","next_offset":0.5,"eof":true}})",
       "invalid type: floating point `0.5`, expected u32 at line 1 column 91"},
  });
}

TEST(OutputReading, ValueBeforeTypeAndExtraKeys) {
  // Each output golden is rebuilt with value before type, an unknown key whose content holds a
  // decoy type member, and a trailing unknown array. The rebuilt text must decode to the same
  // value as the original.
  for (const char* name : {"output_directory", "output_run_manifest", "output_artifact_chunk",
                           "output_agent_session_page", "output_workspace_opened"}) {
    const std::string text = test::golden(name);
    // ordered_json keeps the members in file order, and dump gives compact text, so the pieces
    // splice back into valid JSON.
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
    const std::string swapped = R"({"extra":{"type":"x"},"value":)" + doc["value"].dump() + R"(,"type":)" +
                                doc["type"].dump() + R"(,"more":[1,2]})";
    EXPECT_EQ(decode_output(swapped), decode_output(text)) << name;
  }
  // An unknown key inside the value record is ignored.
  EXPECT_EQ(decode_output(R"({"type":"directory","value":{"path":"/x","directories":[],"hidden":true}})"),
            ControlOutput(DirectoryListing{"/x", std::nullopt, {}}));
  // A null content_revision reads as absent. For artifact_revisions, only a missing key gives an
  // empty list, since the table above refuses null.
  EXPECT_EQ(decode_output(R"({"type":"run_manifest","value":{"json":"{}","content_revision":null}})"),
            ControlOutput(RunManifest{"{}", std::nullopt, {}}));
}

TEST(ChannelErrors, ControlMessages) {
  // Wraps decode_control_message so that each row yields the error text.
  const auto run = [](const char* text) {
    return expect_error<json::DecodeError>([&] { decode_control_message(text); });
  };
  // Ping refuses a map payload, and Welcome and Command require one. Errors from the nested action
  // show where positions come from. In the stop_run row the action object closes at column 76,
  // which is where the missing run_id is reported. In the halt row the bad tag string ends at
  // column 71, where it is reported. Empty input fails at column 0.
  const Case cases[] = {
      {R"({"type":"ping","payload":{}})",
       "invalid type: map, expected unit variant ControlMessage::Ping at line 1 column 25"},
      {R"({"type":"welcome"})", "missing field `payload` at line 1 column 18"},
      {R"({"type":"welcome","payload":{}})", "missing field `heartbeat_interval_seconds` at line 1 column 30"},
      {R"({"type":"welcome","payload":"x"})",
       "invalid type: string \"x\", expected struct variant ControlMessage::Welcome at line 1 column 31"},
      {R"({"type":"welcome","payload":{"heartbeat_interval_seconds":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {R"({"type":"Welcome","payload":{}})",
       "unknown variant `Welcome`, expected one of `welcome`, `command`, `ping` at line 1 column 17"},
      {R"({"payload":{"heartbeat_interval_seconds":1}})", "missing field `type` at line 1 column 44"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"ping","payload":null,"payload":null})", "duplicate field `payload` at line 1 column 39"},
      {R"({"type":"command","payload":{"action":{"action":"refresh"}}})",
       "missing field `command_id` at line 1 column 59"},
      {R"({"type":"command","payload":{"command_id":"c"}})", "missing field `action` at line 1 column 46"},
      {R"({"type":"command","payload":[]})",
       "invalid length 0, expected struct ControlCommand with 2 elements at line 1 column 30"},
      {R"({"type":"command","payload":"c"})",
       "invalid type: string \"c\", expected struct ControlCommand at line 1 column 31"},
      // The action's own errors take the position after the action object.
      {R"({"type":"command","payload":{"command_id":"c","action":{"action":"stop_run"}}})",
       "missing field `run_id` at line 1 column 76"},
      {R"({"type":"command","payload":{"command_id":"c","action":{"action":"halt"}}})",
       "unknown variant `halt`, expected one of `refresh`, `stop_runtime`, `stop_run`, `browse_directory`, "
       "`add_run_root`, `resolve_run`, `resolve_active_run`, `read_artifact`, `read_active_artifact`, "
       "`read_agent_session`, `read_active_agent_session` at line 1 column 71"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"([])", "invalid type: sequence, expected adjacently tagged enum ControlMessage at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Every row is compared in full, with its input attached to any failure.
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.message) << c.input;
}

TEST(ChannelReading, PayloadBeforeTypeAndPings) {
  // A ping without a payload is accepted.
  EXPECT_EQ(decode_control_message(R"({"type":"ping"})"), ControlMessage{Ping{}});
  // A null payload before the type, and trailing spaces, CR, LF and tab after the object, are all
  // accepted for a ping, unlike the map payload refused above.
  EXPECT_EQ(decode_control_message("{\"payload\":null,\n\"type\":\"ping\"}\r\n\t "), ControlMessage{Ping{}});
  // A heartbeat interval of zero is a valid u64 and is accepted.
  EXPECT_EQ(decode_control_message(R"({"type":"welcome","payload":{"heartbeat_interval_seconds":0}})"),
            ControlMessage{Welcome{0}});
  // The same reordering test as for outputs: payload first, an unknown deeply nested key in front,
  // and type last.
  for (const char* name : {"control_welcome", "control_command"}) {
    const auto doc = nlohmann::ordered_json::parse(test::golden(name));
    const std::string swapped =
        R"({"x":{"deep":[[{}]]},"payload":)" + doc["payload"].dump() + R"(,"type":)" + doc["type"].dump() + "}";
    EXPECT_EQ(decode_control_message(swapped), decode_control_message(test::golden(name))) << name;
  }
  // Inside the payload, an extra key is ignored, command_id may come last, and the action tag may
  // follow run_id.
  EXPECT_EQ(
      decode_control_message(
          R"({"payload":{"extra":1,"action":{"run_id":"r","action":"stop_run"},"command_id":"c"},"type":"command"})"),
      ControlMessage(ControlCommand{"c", StopRun{"r"}}));
}

TEST(ChannelErrors, ResultsAndSnapshots) {
  // An unknown output type is reported at the end of that tag string, column 51, inside the nested
  // output.
  expect_errors<CommandResult>({
      {R"({"command_id":"c"})", "missing field `ok` at line 1 column 18"},
      {R"({"ok":true})", "missing field `command_id` at line 1 column 11"},
      {R"({"command_id":"c","ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"command_id":"c","ok":true,"output":{"type":"pong"}})",
       "unknown variant `pong`, expected one of `directory`, `workspace_opened`, `run_manifest`, `artifact_chunk`, "
       "`agent_session_page` at line 1 column 51"},
      {R"("c")", "invalid type: string \"c\", expected struct CommandResult at line 1 column 3"},
  });
  // catalog_revision and active_runs may be left out but not set to null, and a float such as 1.0
  // is refused for a u64 even though it is integral.
  expect_errors<DaemonSnapshot>({
      {R"({"connection_id":"c","observed_at_ms":1,"runtimes":[]})", "missing field `runs` at line 1 column 54"},
      {R"({"connection_id":"c","runtimes":[],"runs":[]})", "missing field `observed_at_ms` at line 1 column 45"},
      {R"({"connection_id":"c","observed_at_ms":1,"catalog_revision":null,"runtimes":[],"runs":[]})",
       "invalid type: null, expected u64 at line 1 column 63"},
      {R"({"connection_id":"c","observed_at_ms":1,"active_runs":null,"runtimes":[],"runs":[]})",
       "invalid type: null, expected a sequence at line 1 column 58"},
      {R"({"connection_id":"c","observed_at_ms":1.0,"runtimes":[],"runs":[]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 41"},
      {R"(1)", "invalid type: integer `1`, expected struct DaemonSnapshot at line 1 column 1"},
  });
  // A null output reads as nullopt, in the same way as an absent one.
  const auto result = decode_command_result(R"({"ok":false,"command_id":"c","output":null})");
  EXPECT_EQ(result, (CommandResult{"c", false, std::nullopt, std::nullopt}));
  // Encoding writes message as null but leaves output out, so these two absent optionals appear
  // differently on the wire.
  EXPECT_EQ(encode_command_result(result), R"({"command_id":"c","ok":false,"message":null})");
  // A missing catalog_revision defaults to 0, and a missing active_runs to an empty list.
  EXPECT_EQ(decode_snapshot(R"({"runs":[],"runtimes":[],"observed_at_ms":5,"connection_id":"c"})"),
            (DaemonSnapshot{"c", 5, 0, {}, {}, {}}));
}

TEST(ServiceErrors, Table) {
  // connected is required, capabilities may not be null, and last_seen_ms must be a non-negative
  // u64.
  expect_errors<Connection>({
      {R"({"connection_id":"c","label":"l","daemon_version":"v","last_seen_ms":1})",
       "missing field `connected` at line 1 column 71"},
      {R"({"connection_id":"c","label":"l","daemon_version":"v","capabilities":null,"connected":true,"last_seen_ms":1})",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {R"({"connection_id":"c","label":"l","daemon_version":"v","connected":"true","last_seen_ms":1})",
       "invalid type: string \"true\", expected a boolean at line 1 column 72"},
      {R"({"connection_id":"c","label":"l","daemon_version":"v","connected":true,"last_seen_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 88"},
      {R"([])", "invalid length 0, expected struct Connection with 7 elements at line 1 column 2"},
  });
  // The list reader needs a bare array, so a wrapping object is refused at column 0.
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_connections(R"({"connections":[]})"); }),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_enrollment(R"({"instance_id":"i","access_token":"t"})"); }),
            "missing field `token_type` at line 1 column 38");
  // An array is read as the positional form, whose first element must be a string.
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_auth_config("[1]"); }),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_auth_config("\"x\""); }),
            "invalid type: string \"x\", expected struct AuthConfig at line 1 column 3");
  EXPECT_EQ(expect_error<json::DecodeError>([] { decode_auth_config(R"({"workos_client_id":"c"} [)"); }),
            "trailing characters at line 1 column 26");

  // Whitespace around an empty array gives an empty list.
  EXPECT_TRUE(decode_connections(" [ ] ").empty());
  // A client id made only of spaces is kept unchanged, and the unknown key is ignored.
  EXPECT_EQ(decode_auth_config(R"({"workos_client_id":"   ","x":1})"), AuthConfig{"   "});
  // The snapshot is null and capabilities is absent; both must come out as the bare connection.
  const auto bare = decode_connections(
      R"([{"snapshot":null,"connected":false,"last_seen_ms":0,"daemon_version":"0.1.2","label":"laptop","connection_id":"conn-2"}])");
  ASSERT_EQ(bare.size(), 1u);
  // Re-encoding the bare connection must match its golden text exactly.
  EXPECT_EQ(encode_connection(bare[0]), test::golden("connection_bare"));
  // Leaving out both snapshot and capabilities decodes to the same value.
  EXPECT_EQ(
      json::decode<Connection>(
          R"({"connection_id":"conn-2","label":"laptop","daemon_version":"0.1.2","connected":false,"last_seen_ms":0})"),
      bare[0]);
}

}  // namespace
}  // namespace zorvane::control_plane
