/*
 * Checks the JSON form of the terminal requests and responses: create, attach, resize and the
 * output sequence record. Writing is compared with exact golden text, built around the shared
 * sample descriptor kTerminalJson for records that embed a runtime. A second test shows that null
 * and missing optionals read the same, and a third pins the exact decode errors. Unlike
 * ControlStatus, these records write their absent optionals as null.
 */
#include "daemon_api/protocol/terminal.hpp"
#include "record_checks.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;

using test::kTerminalJson;

// Each call returns a fresh copy of the shared sample descriptor, whose JSON form is
// kTerminalJson.
RuntimeDescriptor terminal() { return test::terminal_descriptor(); }

TEST(TerminalRecordsJson, Goldens) {
  // The second create request uses the edges of the u16 range, 65535 and 0, and the attach request
  // and the output record use the largest u64, 18446744073709551615, to show that each one is
  // written exactly.
  const std::pair<std::string, std::string> cases[] = {
      {json::to_compact(CreateTerminalRequest{"/home", std::nullopt, std::nullopt, 24, 80}),
       R"({"cwd":"/home","title":null,"command":null,"rows":24,"cols":80})"},
      {json::to_compact(CreateTerminalRequest{"/home", "build", "make -j8", 65535, 0}),
       R"({"cwd":"/home","title":"build","command":"make -j8","rows":65535,"cols":0})"},
      {json::to_compact(CreateTerminalResponse{terminal()}), std::string(R"({"runtime":)") + kTerminalJson + "}"},
      {json::to_compact(
           AttachTerminalRequest{"t-1", false, TerminalPresentation::Raw, std::nullopt, std::nullopt, std::nullopt}),
       R"({"runtime_id":"t-1","read_only":false,"presentation":"raw","rows":null,"cols":null,"after_sequence":null})"},
      {json::to_compact(
           AttachTerminalRequest{"t-1", true, TerminalPresentation::Screen, 50, 132, 18446744073709551615ull}),
       R"({"runtime_id":"t-1","read_only":true,"presentation":"screen","rows":50,"cols":132,)"
       R"("after_sequence":18446744073709551615})"},
      {json::to_compact(AttachTerminalResponse{terminal(), true, false}),
       std::string(R"({"runtime":)") + kTerminalJson + R"(,"read_only":true,"replay_reset":false})"},
      {json::to_compact(ResizeTerminalRequest{40, 120}), R"({"rows":40,"cols":120})"},
      {json::to_compact(TerminalOutput{18446744073709551615ull}), R"({"sequence":18446744073709551615})"},
  };
  for (const auto& [written, golden] : cases) EXPECT_EQ(written, golden);
}

// For every optional member here, leaving it out and writing null read back as the same record.
TEST(TerminalRecordsJson, NullAndMissingOptionalsReadAlike) {
  const CreateTerminalRequest create{"/home", std::nullopt, std::nullopt, 24, 80};
  EXPECT_EQ(decoded<CreateTerminalRequest>(R"({"cwd":"/home","rows":24,"cols":80})"), create);
  EXPECT_EQ(decoded<CreateTerminalRequest>(json::to_compact(create)), create);
  const AttachTerminalRequest attach{"t",          false,        TerminalPresentation::Screen,
                                     std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(decoded<AttachTerminalRequest>(R"({"presentation":"screen","read_only":false,"runtime_id":"t"})"), attach);
  EXPECT_EQ(decoded<AttachTerminalRequest>(json::to_compact(attach)), attach);
  // A missing replay_reset reads as false, while a missing read_only is an error.
  EXPECT_FALSE(decoded<AttachTerminalResponse>(std::string(R"({"read_only":true,"runtime":)") + kTerminalJson + "}")
                   .replay_reset);
  test::expect_round_trip(AttachTerminalResponse{terminal(), false, true});
}

// Each expected column is the last character of the bad value, or the closing brace where a
// missing member is noticed.
TEST(TerminalRecordsJson, DecodeErrors) {
  expect_failures<AttachTerminalRequest>({
      {R"({"runtime_id":"t","presentation":"raw"})", "missing field `read_only` at line 1 column 39"},
      {R"({"runtime_id":"t","read_only":false})", "missing field `presentation` at line 1 column 36"},
      {R"({"runtime_id":"t","read_only":false,"presentation":"Screen"})",
       "unknown variant `Screen`, expected `raw` or `screen` at line 1 column 59"},
      {R"({"runtime_id":"t","read_only":false,"presentation":"raw","rows":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 69"},
      {R"({"runtime_id":"t","read_only":false,"presentation":"raw","after_sequence":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 76"},
  });
  // Column 37 is the last character of null: replay_reset may be left out, but not given as null.
  expect_failures<AttachTerminalResponse>({
      {std::string(R"({"runtime":)") + kTerminalJson + "}", "missing field `read_only` at line 1 column 130"},
      {std::string(R"({"read_only":true,"replay_reset":null,"runtime":)") + kTerminalJson + "}",
       "invalid type: null, expected a boolean at line 1 column 37"},
  });
  // A value above 65535 is out of range for the u16 rows, and 1.5 is refused as a floating-point
  // number rather than truncated.
  expect_failures<ResizeTerminalRequest>({
      {R"({"rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"rows":1.5,"cols":1})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"rows":1})", "missing field `cols` at line 1 column 10"},
  });
  expect_failures<CreateTerminalRequest>({
      {R"({"cwd":"/","rows":1})", "missing field `cols` at line 1 column 20"},
      {R"({"cwd":"/","title":7,"rows":1,"cols":1})",
       "invalid type: integer `7`, expected a string at line 1 column 20"},
  });
  // 18446744073709551616 is one past the largest u64; it is read as a floating-point number and
  // then refused, so the message shows it in exponent form.
  expect_failures<TerminalOutput>(
      {{R"({"sequence":18446744073709551616})",
        "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"}});
  // An empty runtime object fails on the descriptor's first member, runtime_id, at its closing
  // brace in column 13.
  expect_failures<CreateTerminalResponse>(
      {{R"({"runtime":{}})", "missing field `runtime_id` at line 1 column 13"},
       {"null", "invalid type: null, expected struct CreateTerminalResponse at line 1 column 4"}});
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
