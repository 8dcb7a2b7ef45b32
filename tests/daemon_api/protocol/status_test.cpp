/*
 * Checks the JSON form of the daemon's status, stop, replace and error records against exact
 * golden text, and the exact messages that decoding gives for bad input. Records are written with
 * json::to_compact and read through the test helpers. ControlStatus is also driven through
 * set_state and contact, to show which times each state change keeps and which it clears. Every
 * expected message ends with a line and column: for a bad value that is its last character, and
 * for a missing member it is the object's closing brace.
 */
#include "daemon_api/protocol/status.hpp"
#include "record_checks.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;

// Absent optional members of ControlStatus are left out when written, not written as null, so the
// default record comes down to its state alone.
TEST(ControlStatusJson, OnlyPresentMembersAreWritten) {
  EXPECT_EQ(json::to_compact(ControlStatus{}), R"({"state":"not_configured"})");
  // The two large integers are arbitrary millisecond counts; they only need to survive writing and
  // reading unchanged.
  const ControlStatus all{ControlConnectionState::Retrying, "control closed the connection", 1700000000000,
                          1700000005000};
  // Members are written in declaration order: state, last_error, connected_at_ms, last_contact_ms.
  EXPECT_EQ(json::to_compact(all),
            R"({"state":"retrying","last_error":"control closed the connection","connected_at_ms":1700000000000,)"
            R"("last_contact_ms":1700000005000})");
  test::expect_round_trip(all);
  // The command line's value form holds the members sorted by name.
  EXPECT_EQ(nlohmann::json::parse(json::to_compact(all)).dump(),
            R"({"connected_at_ms":1700000000000,"last_contact_ms":1700000005000,)"
            R"("last_error":"control closed the connection","state":"retrying"})");
  // Reading treats a null last_error the same as a missing one and skips the unknown member "x"
  // without error.
  EXPECT_EQ(decoded<ControlStatus>(R"({"state":"connecting","last_error":null,"x":1})"),
            (ControlStatus{ControlConnectionState::Connecting, std::nullopt, std::nullopt, std::nullopt}));
  // Column 18 in the first case is the closing quote of "offline", and in the second it is the
  // closing brace where the missing state is noticed; column 41 is the "5" of -5, which is refused
  // because the times are unsigned.
  expect_failures<ControlStatus>({
      {R"({"state":"offline"})",
       "unknown variant `offline`, expected one of `not_configured`, `connecting`, `connected`, `retrying` at line 1 "
       "column 18"},
      {R"({"last_error":"x"})", "missing field `state` at line 1 column 18"},
      {R"({"state":"connected","connected_at_ms":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 41"},
  });
}

// Traces one status through its transitions, with the third argument as the current time in
// milliseconds.
TEST(ControlStatusUpdates, TimesSurviveFailuresAndClearWhenUnconfigured) {
  ControlStatus s;
  // Entering Connecting at 100 records no time, because only a connection sets connected_at_ms.
  s.set_state(ControlConnectionState::Connecting, std::nullopt, 100);
  EXPECT_EQ(s, (ControlStatus{ControlConnectionState::Connecting, std::nullopt, std::nullopt, std::nullopt}));
  s.set_state(ControlConnectionState::Connected, std::nullopt, 200);
  s.contact(250);
  // Connected at 200 sets connected_at_ms to 200, and contact(250) then sets last_contact_ms to
  // 250.
  EXPECT_EQ(s, (ControlStatus{ControlConnectionState::Connected, std::nullopt, 200, 250}));
  s.set_state(ControlConnectionState::Retrying, "control closed the connection", 300);
  // Retrying stores the error text and keeps both times from the lost connection, 200 and 250.
  EXPECT_EQ(s, (ControlStatus{ControlConnectionState::Retrying, "control closed the connection", 200, 250}));
  s.set_state(ControlConnectionState::Connecting, std::nullopt, 400);
  // A new Connecting clears the error but still keeps the old times.
  EXPECT_EQ(s, (ControlStatus{ControlConnectionState::Connecting, std::nullopt, 200, 250}));
  s.set_state(ControlConnectionState::NotConfigured, std::nullopt, 500);
  // NotConfigured drops everything, leaving a record equal to the default.
  EXPECT_EQ(s, ControlStatus{});
}

// StatusResponse holds daemon_id, daemon_version, pid, runtime_count and a nested ControlStatus,
// in that order.
TEST(StatusResponseJson, GoldenDefaultsAndErrors) {
  const StatusResponse status{"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", "0.1.3", 4242, 3,
                              ControlStatus{ControlConnectionState::Connected, std::nullopt, 10, 20}};
  EXPECT_EQ(json::to_compact(status),
            R"({"daemon_id":"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f","daemon_version":"0.1.3","pid":4242,)"
            R"("runtime_count":3,"control":{"state":"connected","connected_at_ms":10,"last_contact_ms":20}})");
  test::expect_round_trip(status);
  // A missing control member reads as a default ControlStatus.
  EXPECT_EQ(decoded<StatusResponse>(R"({"daemon_id":"d","daemon_version":"v","pid":1,"runtime_count":0})").control,
            ControlStatus{});
  // When several members are missing, the first in declaration order is named, so the second case
  // reports daemon_version rather than pid. 4294967296 is one more than the largest u32. A null
  // control is refused, unlike a null last_error. An array is read as the positional form and must
  // hold all five members.
  expect_failures<StatusResponse>({
      {R"({"daemon_id":"d","daemon_version":"v","runtime_count":0})", "missing field `pid` at line 1 column 56"},
      {R"({"daemon_id":"d","runtime_count":0})", "missing field `daemon_version` at line 1 column 35"},
      {R"({"daemon_id":"d","daemon_version":"v","pid":4294967296,"runtime_count":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"daemon_id":"d","daemon_version":"v","pid":1,"runtime_count":0,"control":null})",
       "invalid type: null, expected struct ControlStatus at line 1 column 78"},
      {"[]", "invalid length 0, expected struct StatusResponse with 5 elements at line 1 column 2"},
  });
}

// StopTarget is a tagged choice whose "kind" member picks the variant; each variant writes only
// its own id member beside the tag.
TEST(StopTargetJson, GoldensAndReading) {
  EXPECT_EQ(json::to_compact(StopRequest{StopRuntime{"0b6b"}}), R"({"target":{"kind":"runtime","runtime_id":"0b6b"}})");
  EXPECT_EQ(json::to_compact(StopRequest{StopDaemon{}}), R"({"target":{"kind":"daemon"}})");
  EXPECT_EQ(json::to_compact(StopRequest{StopRun{"run-1"}}), R"({"target":{"kind":"run","run_id":"run-1"}})");
  // When reading, the tag may follow the other members, and members that the chosen variant lacks,
  // such as runtime_id on daemon or kind2, are ignored.
  const std::pair<const char*, StopTarget> reads[] = {
      {R"({"kind":"daemon","runtime_id":"x"})", StopDaemon{}},
      {R"({"runtime_id":"x","kind":"runtime"})", StopRuntime{"x"}},
      {R"({"kind":"run","run_id":"r","kind2":1})", StopRun{"r"}},
  };
  for (const auto& [text, target] : reads) EXPECT_EQ(decoded<StopTarget>(text), target) << text;
  // Variant names are case-sensitive, a variant's own id member is required, repeating either the
  // tag or an id is refused at the repeat's last character, and a bare string, null or boolean is
  // not accepted as a target.
  expect_failures<StopTarget>({
      {R"({"kind":"Daemon"})",
       "unknown variant `Daemon`, expected one of `daemon`, `runtime`, `run` at line 1 column 16"},
      {R"({"kind":"run"})", "missing field `run_id` at line 1 column 14"},
      {R"({"kind":"runtime","runtime_id":"a","runtime_id":"b"})", "duplicate field `runtime_id` at line 1 column 47"},
      {R"({"runtime_id":"a"})", "missing field `kind` at line 1 column 18"},
      {R"({"kind":"run","kind":"run"})", "duplicate field `kind` at line 1 column 20"},
      {R"("daemon")", "invalid type: string \"daemon\", expected internally tagged enum StopTarget at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum StopTarget at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum StopTarget at line 1 column 4"},
  });
  // For an empty object, column 2 is its closing brace.
  EXPECT_EQ(test::decode_failure<StopRequest>("{}"), "missing field `target` at line 1 column 2");
}

// expected_protocol is a u16, so 65536 is the first value out of range; import_executable is read
// as a path string, so a number is refused.
TEST(ReplaceAndErrorRecords, GoldensAndErrors) {
  const ReplaceDaemonRequest replace{7, "0.1.3", "/usr/local/bin/zorvane"};
  EXPECT_EQ(json::to_compact(replace),
            R"({"expected_protocol":7,"expected_version":"0.1.3","import_executable":"/usr/local/bin/zorvane"})");
  test::expect_round_trip(replace);
  // ReplaceDaemonResponse writes pid before daemon_id.
  EXPECT_EQ(json::to_compact(ReplaceDaemonResponse{99, "d-2"}), R"({"pid":99,"daemon_id":"d-2"})");
  EXPECT_EQ(json::to_compact(StopResponse{false}), R"({"stopped":false})");
  EXPECT_EQ(json::to_compact(ErrorResponse{"terminal_ended", "the terminal process has exited"}),
            R"({"code":"terminal_ended","message":"the terminal process has exited"})");
  // An error code is kept as plain text and is not checked against a list of known codes.
  EXPECT_EQ(decoded<ErrorResponse>(R"({"message":"m","code":"never_heard_of_it"})").code, "never_heard_of_it");
  expect_failures<ReplaceDaemonRequest>({
      {R"({"expected_protocol":65536,"expected_version":"v","import_executable":"/x"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 26"},
      {R"({"expected_protocol":7,"expected_version":"v"})", "missing field `import_executable` at line 1 column 46"},
      {R"({"expected_protocol":7,"expected_version":"v","import_executable":1})",
       "invalid type: integer `1`, expected path string at line 1 column 67"},
  });
  expect_failures<ErrorResponse>({{R"({"code":"x"})", "missing field `message` at line 1 column 12"}});
  // The boolean is strict: the string "yes" is refused, not converted.
  expect_failures<StopResponse>(
      {{R"({"stopped":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"}});
  // A path holding the byte 0xFF is not valid UTF-8, so it cannot be written as a JSON string and
  // writing throws json::EncodeError.
  EXPECT_THROW(json::to_compact(ReplaceDaemonRequest{7, "v", "/bin/\xFF"}), json::EncodeError);
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
