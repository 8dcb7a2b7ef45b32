/*
 * Pins the JSON form of RuntimeDescriptor and its nested RuntimeAgent: compact goldens, a pretty
 * golden file of a descriptor map, tolerant reading, exact error texts, repeated map keys and
 * equality. Two builders anchor most checks. minimal sets only the required members; full sets
 * every optional member and adds an escaped quote and UTF-8 text.
 */
#include "daemon_api/protocol/runtime.hpp"
#include "record_checks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;
using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;
using vocabulary::TerminalActivity;

// Only required members. When written, the unset terminal_title, terminal_activity and agent are
// left out.
RuntimeDescriptor minimal() {
  return RuntimeDescriptor{"r-1",        RuntimeKind::Terminal, RuntimeState::Starting,
                           "Terminal",   std::nullopt,          "/tmp",
                           std::nullopt, std::nullopt};
}

// Every optional is set. The title holds quotes that must be escaped, and terminal_title holds
// two-byte UTF-8 characters, which the goldens show written as raw bytes rather than as escapes.
RuntimeDescriptor full() {
  return RuntimeDescriptor{"0b6b1c2e-5a8d-4f3e-9c1a-2b3c4d5e6f70",
                           RuntimeKind::Terminal,
                           RuntimeState::Running,
                           "Main \"shell\"",
                           "vim \xC3\xA9t\xC3\xA9.txt",
                           "/home/u/project/",
                           TerminalActivity::Working,
                           RuntimeAgent{"claude", "s-1"}};
}

TEST(RuntimeDescriptorJson, CompactGoldens) {
  EXPECT_EQ(json::to_compact(minimal()),
            R"({"runtime_id":"r-1","kind":"terminal","state":"starting","title":"Terminal","cwd":"/tmp"})");
  EXPECT_EQ(json::to_compact(full()),
            R"({"runtime_id":"0b6b1c2e-5a8d-4f3e-9c1a-2b3c4d5e6f70","kind":"terminal","state":"running",)"
            R"("title":"Main \"shell\"","terminal_title":"vim )"
            "\xC3\xA9t\xC3\xA9"
            R"(.txt","cwd":"/home/u/project/","terminal_activity":"working",)"
            R"("agent":{"provider":"claude","session_id":"s-1"}})");
  // An agent without session_id writes only provider. Enum values are written as lower-case names.
  RuntimeDescriptor agent = minimal();
  agent.kind = RuntimeKind::Agent;
  agent.state = RuntimeState::Exited;
  agent.agent = RuntimeAgent{"codex", std::nullopt};
  EXPECT_EQ(json::to_compact(agent),
            R"({"runtime_id":"r-1","kind":"agent","state":"exited","title":"Terminal","cwd":"/tmp",)"
            R"("agent":{"provider":"codex"}})");
}

TEST(RuntimeDescriptorJson, PrettyGoldenAsInCatalogFile) {
  // The catalogue's map of descriptors, as a state file holds it.
  std::map<std::string, RuntimeDescriptor> runtimes{{full().runtime_id, full()}, {"r-1", minimal()}};
  EXPECT_EQ(json::to_pretty(runtimes) + "\n", test::read_data_file("runtimes.pretty.json"));
  EXPECT_EQ((json::decode<std::map<std::string, RuntimeDescriptor>>(test::read_data_file("runtimes.pretty.json"))),
            runtimes);
}

TEST(RuntimeDescriptorJson, ReadsAnyOrderSkipsUnknownAndNulls) {
  // Unknown members are skipped both at the top level and inside agent. Writing the result gives
  // full()'s exact text, so the input order leaves no trace.
  const auto d = decoded<RuntimeDescriptor>(
      R"({"agent":{"session_id":"s-1","provider":"claude","v2":{"x":[1]}},"terminal_activity":"working",)"
      R"("cwd":"/home/u/project/","future":[1,{"a":null}],"terminal_title":"vim )"
      "\xC3\xA9t\xC3\xA9"
      R"(.txt","title":"Main \"shell\"","state":"running","kind":"terminal",)"
      R"("runtime_id":"0b6b1c2e-5a8d-4f3e-9c1a-2b3c4d5e6f70"})");
  EXPECT_EQ(d, full());
  EXPECT_EQ(json::to_compact(d), json::to_compact(full()));

  // Explicit nulls for the three optionals read as unset.
  const auto nulls = decoded<RuntimeDescriptor>(
      R"({"runtime_id":"r-1","kind":"terminal","state":"starting","title":"Terminal","cwd":"/tmp",)"
      R"("terminal_title":null,"terminal_activity":null,"agent":null,"extra":[1,2]})");
  EXPECT_EQ(nulls, minimal());
  EXPECT_EQ(json::to_compact(nulls), json::to_compact(minimal()));

  // decode_value reads from an already parsed nlohmann::json value and must agree with decoding
  // the text.
  EXPECT_EQ(json::decode_value<RuntimeDescriptor>(nlohmann::json::parse(json::to_compact(full()))), full());
}

TEST(RuntimeDescriptorJson, DecodeErrors) {
  const std::string head = R"({"runtime_id":"a","kind":"terminal","state":"running","title":"t")";
  // Enum members must be strings. A number or null there gives a bare "expected value" pointing at
  // the value itself; for {"kind":0}, column 9 is the 0. An array is refused with a length message
  // that counts the 8 members.
  expect_failures<RuntimeDescriptor>({
      {head + "}", "missing field `cwd` at line 1 column 66"},
      {R"({"runtime_id":"a","state":"running","title":"t"})", "missing field `kind` at line 1 column 48"},
      {R"({"cwd":"/"})", "missing field `runtime_id` at line 1 column 11"},
      {R"({"title":"a","cwd":"/","title":"b"})", "duplicate field `title` at line 1 column 30"},
      {R"({"agent":{"provider":"a","provider":"b"}})", "duplicate field `provider` at line 1 column 35"},
      {head + R"(,"cwd":"/","agent":{}})", "missing field `provider` at line 1 column 86"},
      {head + R"(,"cwd":"/","agent":{"session_id":"s"}})", "missing field `provider` at line 1 column 102"},
      {R"({"kind":"Terminal"})", "unknown variant `Terminal`, expected `terminal` or `agent` at line 1 column 18"},
      {R"({"state":"paused"})",
       "unknown variant `paused`, expected one of `starting`, `running`, `stopping`, `exited`, `failed` at line 1 "
       "column 17"},
      {R"({"terminal_activity":"busy"})", "unknown variant `busy`, expected `idle` or `working` at line 1 column 27"},
      {R"({"kind":0})", "expected value at line 1 column 9"},
      {R"({"state":0})", "expected value at line 1 column 10"},
      {R"({"terminal_activity":0})", "expected value at line 1 column 22"},
      {R"({"kind":null})", "expected value at line 1 column 9"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"agent":"x"})", "invalid type: string \"x\", expected struct RuntimeAgent at line 1 column 12"},
      {R"({"cwd":["/"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {"[]", "invalid length 0, expected struct RuntimeDescriptor with 8 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct RuntimeDescriptor at line 1 column 3"},
  });
}

// A repeated key in a map is not an error, unlike a repeated field in a record. The later entry
// replaces the earlier, leaving one entry with runtime_id b.
TEST(RuntimeDescriptorJson, CatalogMapKeepsTheLaterOfTwoEqualNames) {
  const auto map = decoded<std::map<std::string, RuntimeDescriptor>>(
      R"({"k":{"runtime_id":"a","kind":"terminal","state":"running","title":"1","cwd":"/"},)"
      R"("k":{"runtime_id":"b","kind":"agent","state":"exited","title":"2","cwd":"/"}})");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("k").runtime_id, "b");
}

// Equality counts a trailing slash in cwd, an absent agent and an absent session_id. Vectors
// compare element by element, so order matters.
TEST(RuntimeDescriptorEquality, EveryFieldCountsAndListOrderMatters) {
  RuntimeDescriptor slash = full();
  slash.cwd = "/home/u/project";
  RuntimeDescriptor no_agent = full();
  no_agent.agent.reset();
  RuntimeDescriptor no_session = full();
  no_session.agent->session_id.reset();
  for (const auto& other : {slash, no_agent, no_session}) EXPECT_NE(other, full());
  const std::vector<RuntimeDescriptor> a{full(), minimal()};
  const std::vector<RuntimeDescriptor> b{minimal(), full()};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (std::vector<RuntimeDescriptor>{full(), minimal()}));
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
