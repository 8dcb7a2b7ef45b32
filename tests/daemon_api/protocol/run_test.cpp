/*
 * Tests the JSON form of RunTarget, ProcessTarget, RunDescriptor and RunHistoryEntry, and of a
 * registry file that holds them. RunTarget is written as a kind string plus a target object, and a
 * multiplexer target is tagged again inside by its multiplexer member. The tests pin several
 * things: the written member order, which unset optionals are left out, reading in any order while
 * skipping unknown members, and the exact decoder message and column for each kind of bad input.
 * They also cover the pid checks on ProcessTarget and a pretty golden file of a whole registry.
 */
#include "daemon_api/protocol/run.hpp"
#include "record_checks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zorvane::daemon_api::protocol {
namespace {

using multiplexer::MultiplexerTarget;
using multiplexer::TmuxTarget;
using multiplexer::VaskelTarget;
using test::decoded;
using test::expect_failures;

// The active run registry as the daemon's state file holds it.
struct RunsFile {
  std::uint64_t revision = 0;
  // Descriptors keyed by active run id. As a std::map it writes its keys in sorted order, and the
  // separate order list carries its own sequence of keys.
  std::map<std::string, RunDescriptor> runs;
  std::vector<std::string> order;
  std::vector<RunHistoryEntry> history;
  bool operator==(const RunsFile&) const = default;
  // Only history is marked defaulted, so a file without it still decodes with an empty list.
  // revision, runs and order are required.
  ZORVANE_RECORD(RunsFile, ZORVANE_FIELD(revision), ZORVANE_FIELD(runs), ZORVANE_FIELD(order),
                 ZORVANE_FIELD(history).defaulted())
};

// Two distinct active run ids, each "active:" followed by 64 repeated letters. The tests use them
// as a run and its parent.
const std::string kActive = "active:" + std::string(64, 'a');
const std::string kParent = "active:" + std::string(64, 'b');

TEST(RunTargetJson, Goldens) {
  // Each target must write to its golden, read back from it, and round-trip compactly and
  // prettily. For tmux, an unset window and pane_id are left out. For vaskel, agent_managed is
  // omitted when true and written when false, and unset ids are left out.
  const std::pair<RunTarget, const char*> cases[] = {
      {ProcessTarget{4242, 0}, R"({"kind":"process","target":{"pid":4242,"start_time":0}})"},
      {MultiplexerTarget{TmuxTarget{"s1", "w1", "p1"}},
       R"({"kind":"multiplexer","target":{"multiplexer":"tmux","session":"s1","window":"w1","pane_id":"p1"}})"},
      {MultiplexerTarget{TmuxTarget{"s1", std::nullopt, std::nullopt}},
       R"({"kind":"multiplexer","target":{"multiplexer":"tmux","session":"s1"}})"},
      {MultiplexerTarget{VaskelTarget{"s", "agent", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"multiplexer","target":{"multiplexer":"vaskel","session":"s","agent_name":"agent"}})"},
      {MultiplexerTarget{VaskelTarget{"s", "agent", false, "w", "t", "p", "x"}},
       R"({"kind":"multiplexer","target":{"multiplexer":"vaskel","session":"s","agent_name":"agent",)"
       R"("agent_managed":false,"workspace_id":"w","tab_id":"t","pane_id":"p","terminal_id":"x"}})"},
      {RuntimeTarget{"r1"}, R"({"kind":"runtime","target":{"runtime_id":"r1"}})"},
  };
  for (const auto& [target, golden] : cases) {
    EXPECT_EQ(json::to_compact(target), golden);
    EXPECT_EQ(decoded<RunTarget>(golden), target) << golden;
    test::expect_round_trip(target);
  }
  // The pretty form indents by two spaces, puts a space after each colon and ends without a
  // newline. That is why the file goldens below append one.
  EXPECT_EQ(json::to_pretty(RunTarget{ProcessTarget{7, 0}}),
            "{\n  \"kind\": \"process\",\n  \"target\": {\n    \"pid\": 7,\n    \"start_time\": 0\n  }\n}");
}

TEST(RunTargetJson, ReadsMembersInAnyOrderAndWritesThemInTableOrder) {
  // Accepted: reversed members, unknown members (even an ignored object containing its own kind),
  // a null optional, and the extremes 4294967295 for pid and 18446744073709551615 for start_time.
  // A vaskel target without agent_managed reads as true.
  const std::pair<const char*, RunTarget> cases[] = {
      {R"({"target":{"runtime_id":"r1"},"kind":"runtime"})", RuntimeTarget{"r1"}},
      {R"({"kind":"process","note":[1,2],"target":{"pid":7,"start_time":0,"extra":true}})", ProcessTarget{7, 0}},
      {R"({"target":{"start_time":0,"pid":7},"x":{"kind":"runtime"},"kind":"process"})", ProcessTarget{7, 0}},
      {R"({"target":{"pane_id":"p","session":"s","multiplexer":"tmux"},"kind":"multiplexer"})",
       MultiplexerTarget{TmuxTarget{"s", std::nullopt, "p"}}},
      {R"({"kind":"multiplexer","target":{"agent_name":"a","session":"s","tab_id":null,"multiplexer":"vaskel"}})",
       MultiplexerTarget{VaskelTarget{"s", "a", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"kind":"process","target":{"pid":4294967295,"start_time":18446744073709551615}})",
       ProcessTarget{4294967295u, 18446744073709551615ull}},
      {R"({"kind":"process","target":{"pid":0,"start_time":0}})", ProcessTarget{0, 0}},
  };
  for (const auto& [text, target] : cases) EXPECT_EQ(decoded<RunTarget>(text), target) << text;
  // Output follows the declared order whatever the input used: kind before target, pid before
  // start_time.
  EXPECT_EQ(json::to_compact(decoded<RunTarget>(R"({"target":{"start_time":0,"pid":7},"kind":"process"})")),
            R"({"kind":"process","target":{"pid":7,"start_time":0}})");
}

TEST(RunTargetJson, DecodeErrors) {
  // Each message names what was found and what was expected, then the position where the decoder
  // stopped. The expected name depends on the level: struct variant RunTarget::Runtime, struct
  // ProcessIdentity, adjacently tagged enum RunTarget at the top, or internally tagged enum
  // MultiplexerTarget. Variant names are case-sensitive, so "Process" is unknown. A pid of
  // 4294967296 is one past the u32 range, and a repeated member is an error.
  expect_failures<RunTarget>({
      {R"({"kind":"runtime","target":"r1"})",
       "invalid type: string \"r1\", expected struct variant RunTarget::Runtime at line 1 column 31"},
      {R"({"kind":"runtime","target":["r1"]})",
       "invalid type: sequence, expected struct variant RunTarget::Runtime at line 1 column 27"},
      {R"({"kind":"runtime","target":null})",
       "invalid type: null, expected struct variant RunTarget::Runtime at line 1 column 31"},
      {R"({"kind":"runtime","target":7})",
       "invalid type: integer `7`, expected struct variant RunTarget::Runtime at line 1 column 28"},
      {R"({"kind":"process","target":"p1"})",
       "invalid type: string \"p1\", expected struct ProcessIdentity at line 1 column 31"},
      {R"({"kind":"runtime","target":{}})", "missing field `runtime_id` at line 1 column 29"},
      {R"({"kind":"process"})", "missing field `target` at line 1 column 18"},
      {R"({"target":{"pid":1,"start_time":0}})", "missing field `kind` at line 1 column 35"},
      {R"({"kind":"process","target":{"start_time":0}})", "missing field `pid` at line 1 column 43"},
      {R"({"kind":"process","target":{}})", "missing field `pid` at line 1 column 29"},
      {R"({"kind":"process","target":{"pid":1}})", "missing field `start_time` at line 1 column 36"},
      {R"({"kind":"process","target":{"pid":1,"pid":2}})", "duplicate field `pid` at line 1 column 41"},
      {R"({"kind":"process","target":{"pid":4294967296,"start_time":0}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"kind":"process","target":{"pid":-1,"start_time":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"kind":"process","target":{"pid":1,"start_time":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 52"},
      {R"({"kind":"process","target":{"pid":"1","start_time":0}})",
       "invalid type: string \"1\", expected u32 at line 1 column 37"},
      {R"({"kind":"Process","target":{}})",
       "unknown variant `Process`, expected one of `process`, `multiplexer`, `runtime` at line 1 column 17"},
      {R"({"kind":"process","kind":"process"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"target":{},"kind":"runtime","target":{}})", "duplicate field `target` at line 1 column 38"},
      {R"("process")",
       "invalid type: string \"process\", expected adjacently tagged enum RunTarget at line 1 column 9"},
      {R"({"kind":"multiplexer","target":{"multiplexer":"screen"}})",
       "unknown variant `screen`, expected `tmux` or `vaskel` at line 1 column 54"},
      {R"({"kind":"multiplexer","target":{"session":"s"}})", "missing field `multiplexer` at line 1 column 46"},
      {R"({"kind":"multiplexer","target":{"multiplexer":"tmux"}})", "missing field `session` at line 1 column 53"},
      {R"({"kind":"multiplexer","target":{"multiplexer":"vaskel","session":"s"}})",
       "missing field `agent_name` at line 1 column 69"},
      {R"({"kind":"multiplexer","target":{"multiplexer":"vaskel","session":"s","agent_name":"a","agent_managed":null}})",
       "invalid type: null, expected a boolean at line 1 column 106"},
      {R"({"kind":"multiplexer","target":"tmux"})",
       "invalid type: string \"tmux\", expected internally tagged enum MultiplexerTarget at line 1 column 37"},
  });
}

// valid_pid accepts 1 through 2147483647, so 0 and anything from 2147483648 up are refused.
// signal_target also needs start_time 0: pid 4242 with start_time 5 is valid but yields no target.
TEST(ProcessTarget, OnlyPidsNamingOneProcessWithStartTimeZeroMayBeSignalled) {
  struct Case {
    std::uint32_t pid;
    std::uint64_t start_time;
    bool valid;
    std::optional<std::int32_t> target;
  };
  const Case cases[] = {
      {0, 0, false, std::nullopt},
      {1, 0, true, 1},
      {4242, 0, true, 4242},
      {4242, 5, true, std::nullopt},
      {2147483647u, 0, true, 2147483647},
      {2147483648u, 0, false, std::nullopt},
      {4294967295u, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ProcessTarget id{c.pid, c.start_time};
    EXPECT_EQ(id.valid_pid(), c.valid) << c.pid;
    EXPECT_EQ(id.signal_target(), c.target) << c.pid << "/" << c.start_time;
  }
}

// A process-target descriptor whose own id is kActive. The parent argument fills
// parent_active_run_id.
RunDescriptor descriptor(std::optional<std::string> parent) {
  return RunDescriptor{kActive, "run-1", "/home/u/runs/one/run.json", RunTarget{ProcessTarget{4242, 0}},
                       std::move(parent)};
}

TEST(RunDescriptorJson, GoldensAndReading) {
  // The golden with no parent. The parent golden below is built by cutting off its final brace and
  // appending parent_active_run_id, which shows that member is written last and only when set.
  const std::string without = R"({"active_run_id":")" + kActive +
                              R"(","id":"run-1","run_file":"/home/u/runs/one/run.json",)"
                              R"("target":{"kind":"process","target":{"pid":4242,"start_time":0}}})";
  EXPECT_EQ(json::to_compact(descriptor(std::nullopt)), without);
  EXPECT_EQ(json::to_compact(descriptor(kParent)),
            without.substr(0, without.size() - 1) + R"(,"parent_active_run_id":")" + kParent + "\"}");
  test::expect_round_trip(descriptor(kParent));

  // An explicit null parent reads as unset.
  EXPECT_EQ(decoded<RunDescriptor>(without.substr(0, without.size() - 1) + R"(,"parent_active_run_id":null})"),
            descriptor(std::nullopt));
  // active_run_id may be absent, in which case it reads as an empty string. A null for it is a
  // type error, though (below).
  const auto no_active = decoded<RunDescriptor>(
      R"({"id":"run-1","run_file":"/r/run.json","target":{"kind":"runtime","target":{"runtime_id":"x"}},"v":9})");
  EXPECT_EQ(no_active.active_run_id, "");
  EXPECT_EQ(no_active.target, RunTarget{RuntimeTarget{"x"}});

  // A missing field is reported at the closing brace. A repeated id is reported just after its
  // second value.
  expect_failures<RunDescriptor>({
      {R"({"run_file":"/r","target":{"kind":"runtime","target":{"runtime_id":"x"}}})",
       "missing field `id` at line 1 column 73"},
      {R"({"id":"1","target":{"kind":"runtime","target":{"runtime_id":"x"}}})",
       "missing field `run_file` at line 1 column 66"},
      {R"({"id":"1","run_file":"/r"})", "missing field `target` at line 1 column 26"},
      {R"({"active_run_id":null,"id":"1","run_file":"/r"})",
       "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":"1","id":"2"})", "duplicate field `id` at line 1 column 14"},
  });
}

TEST(RunHistoryEntryJson, GoldenAndErrors) {
  // 18446744073709551615 is the largest u64, the upper end of the range last_registered_ms
  // accepts.
  const RunHistoryEntry entry{"run-1", "/r/run.json", 18446744073709551615ull};
  EXPECT_EQ(json::to_compact(entry),
            R"({"id":"run-1","run_file":"/r/run.json","last_registered_ms":18446744073709551615})");
  test::expect_round_trip(entry);
  // Reading skips the unknown "later" member and accepts any member order. A negative number, a
  // fraction or a string in last_registered_ms is refused.
  EXPECT_EQ(decoded<RunHistoryEntry>(R"({"later":{},"last_registered_ms":0,"run_file":"/r","id":"x"})"),
            (RunHistoryEntry{"x", "/r", 0}));
  expect_failures<RunHistoryEntry>({
      {R"({"id":"x","run_file":"/r"})", "missing field `last_registered_ms` at line 1 column 26"},
      {R"({"id":"x","run_file":"/r","last_registered_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"id":"x","run_file":"/r","last_registered_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"id":"x","run_file":"/r","last_registered_ms":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 50"},
  });
}

// Builds a two-run registry: a process run, and a tmux run whose parent is that process run. Its
// pretty form plus a trailing newline must equal the stored file, and the file must read back to
// the same value.
TEST(RunsFileJson, PrettyGoldenOfTheRegistryFile) {
  RunsFile file;
  file.revision = 12;
  RunDescriptor process = descriptor(std::nullopt);
  RunDescriptor tmux{kParent, "run-2", "/home/u/runs/two/run.json",
                     RunTarget{MultiplexerTarget{TmuxTarget{"agents", "w1", std::nullopt}}}, kActive};
  // Each run is keyed by its own active_run_id, and order lists the same two keys.
  file.runs = {{kActive, process}, {kParent, tmux}};
  file.order = {kActive, kParent};
  file.history = {{"run-1", "/home/u/runs/one/run.json", 1700000000000}, {"run-2", "/home/u/runs/two/run.json", 0}};
  const std::string golden = test::read_data_file("runs.pretty.json");
  EXPECT_EQ(json::to_pretty(file) + "\n", golden);
  EXPECT_EQ(decoded<RunsFile>(golden), file);

  // Without history the file still reads; a broken descriptor fails the whole file.
  const auto no_history = decoded<RunsFile>(R"({"revision":0,"runs":{},"order":[]})");
  EXPECT_TRUE(no_history.history.empty());
  // Column 52 is where the nested descriptor closes, so the error points inside runs, not at the
  // end of the file.
  EXPECT_EQ(test::decode_failure<RunsFile>(R"({"revision":0,"runs":{"k":{"id":"x","run_file":"/r"}},"order":[]})"),
            "missing field `target` at line 1 column 52");
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
