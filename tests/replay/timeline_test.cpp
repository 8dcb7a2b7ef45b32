// Timelines built from whole transcript files: fixtures of each dialect against their golden JSON,
// tick placement on anchors, the pairing of tool results and the file-level errors.

#include "replay/records.hpp"
#include "replay/timeline.hpp"
#include "replay_fixtures.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace zorvane::replay {
namespace {

namespace fs = std::filesystem;

// Loads whole transcript files through load_agent_timeline and
// load_agent_timeline_with_external_anchors and checks each TimelineResult. The checks cover
// golden JSON for each dialect fixture, the tick and approx flag every message gets from its
// anchors, which call a tool result attaches to, and the error texts for missing, non-UTF-8, FIFO
// and linked files. Placed reduces a message to its tick, approx flag and timestamp, so placements
// compare as lists. Transcript writes synthetic lines into a temporary directory of its own, and
// kimi_text and kimi_anchor build most of those lines. read_golden drops trailing line feeds, so
// the line feed that expect_golden appends when rewriting does not count.
std::string read_golden(const std::string& name) {
  std::string text = test::read_file(kFixtures / name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Rewrites a golden file instead of comparing, when ZORVANE_UPDATE_GOLDEN is set.
void expect_golden(const std::string& name, const std::string& actual) {
  // A rewriting run compares nothing and passes whatever the output.
  if (std::getenv("ZORVANE_UPDATE_GOLDEN")) {
    test::write_file(kFixtures / name, actual + "\n");
    return;
  }
  EXPECT_EQ(actual, read_golden(name)) << name;
}

// Defaulted operator== lets EXPECT_EQ compare vectors of Placed, and the operator<< below prints a
// mismatch. In every expectation in this file, approx is false only when a message sits exactly on
// an anchor time.
struct Placed {
  double tick;
  bool approx;
  std::int64_t timestamp_ms;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> placed(const std::vector<ReplayAgentMessage>& messages) {
  std::vector<Placed> out;
  for (const auto& m : messages) out.push_back({m.tick, m.approx, m.timestamp_ms});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Placed& p) {
  return os << "{" << p.tick << ", " << p.approx << ", " << p.timestamp_ms << "}";
}

// 30 is the tick rate per second, 0.03 ticks per millisecond, which is the rate passed to
// place_on_anchors below.
TimelineResult load(const fs::path& path, std::uint64_t first_tick) {
  return load_agent_timeline(path, 30, first_tick);
}

class DialectFixture : public testing::TestWithParam<const char*> {};

// Each fixture has anchors (1000 ms, tick 100) and (2000 ms, tick 200) from tool outputs and
// messages at 1500, 2000 and 3000 ms; result-only lines vanish into the calls they answer.
TEST_P(DialectFixture, MatchesGoldenAndPlacesMessagesOnAnchors) {
  const std::string name = GetParam();
  const TimelineResult at_150 = load(kFixtures / (name + ".jsonl"), 150);
  ASSERT_TRUE(at_150) << at_150.error;
  expect_golden(name + ".golden.json", timeline_json(at_150.messages));

  // Messages sharing a timestamp share a placement, so only the first message of each run is kept.
  std::vector<Placed> distinct;
  for (const Placed& p : placed(at_150.messages)) {
    if (distinct.empty() || distinct.back().timestamp_ms != p.timestamp_ms) distinct.push_back(p);
  }
  // 1500 ms interpolates to 150 and so needs no move, 2000 ms sits on the second anchor, and 3000
  // ms continues the anchors' slope of 0.1 ticks per ms to 300.
  EXPECT_EQ(distinct, (std::vector<Placed>{{150, true, 1500}, {200, false, 2000}, {300, true, 3000}}));

  // With first tick 0 every tick is 150 lower (0, 50, 150): the timeline is moved so its first
  // message lands on the first tick, and that message stays approx.
  const TimelineResult at_0 = load(kFixtures / (name + ".jsonl"), 0);
  ASSERT_TRUE(at_0) << at_0.error;
  std::vector<double> ticks;
  for (const auto& m : at_0.messages) {
    if (ticks.empty() || ticks.back() != m.tick) ticks.push_back(m.tick);
  }
  EXPECT_EQ(ticks, (std::vector<double>{0, 50, 150}));
  ASSERT_FALSE(at_0.messages.empty());
  EXPECT_TRUE(at_0.messages.front().approx);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DialectFixture, testing::Values("claude", "codex", "kimi"));

TEST(Timeline, LatestResultWinsAndImagesAreSizedAtTheirPosition) {
  const TimelineResult timeline = load(kFixtures / "claude.jsonl", 0);
  ASSERT_TRUE(timeline) << timeline.error;
  std::map<std::string, ToolUseBlock> uses;
  for (const auto& message : timeline.messages) {
    for (const auto& block : message.blocks) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) uses[use->id] = *use;
    }
    EXPECT_NE(message.id, "u-r2");  // result-only messages vanish
    EXPECT_NE(message.id, "u-r3");
  }
  // c1 is answered more than once, and the content of the last answer is expected.
  ASSERT_TRUE(uses["c1"].result);
  EXPECT_EQ(uses["c1"].result->content, "latest wins");
  ASSERT_TRUE(uses["c2"].result);
  const ReplayToolResult& result = *uses["c2"].result;
  EXPECT_EQ(result.content, "first\nsecond");
  EXPECT_TRUE(result.is_error);
  ASSERT_EQ(result.images.size(), 1u);  // the undecodable one is left out
  EXPECT_EQ(result.images[0].index, 1u);
  EXPECT_EQ(result.images[0].line, 9u);
  EXPECT_EQ(result.images[0].width, 2u);
  EXPECT_EQ(result.images[0].height, 3u);
  EXPECT_EQ(result.images[0].media_type, "image/png");
}

// Writes `lines` (each followed by a line feed) into a transcript of its own.
class Transcript {
 public:
  // Each Transcript writes into its own TempDir, so no two transcripts ever share a file.
  explicit Transcript(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    test::write_file(path(), text);
  }
  fs::path path() const { return dir_ / "t.jsonl"; }

 private:
  test::TempDir dir_;
};

// Builds a content.part text event whose id becomes the message id. id and text are pasted in
// unescaped, so they must contain no quote or backslash.
std::string kimi_text(std::int64_t time, const std::string& id, const std::string& text) {
  return R"({"type":"context.append_loop_event","time":)" + std::to_string(time) +
         R"(,"event":{"type":"content.part","id":")" + id + R"(","part":{"type":"text","text":")" + text + R"("}}})";
}

// The escaped quotes make output a JSON string that holds a tick, which is the form an anchor is
// read from.
std::string kimi_anchor(std::int64_t time, std::uint64_t tick) {
  return R"({"type":"context.append_loop_event","time":)" + std::to_string(time) +
         R"(,"event":{"type":"tool.result","toolCallId":"x","result":{"output":"{\"tick\": )" + std::to_string(tick) +
         R"(}"}}})";
}

// Uses EXPECT_TRUE because gtest's ASSERT macros only work in functions that return void.
std::vector<Placed> kimi_timeline(const std::vector<std::string>& lines, std::uint64_t first_tick,
                                  const std::vector<ExternalAnchor>& external = {}) {
  Transcript transcript(lines);
  const TimelineResult result =
      load_agent_timeline_with_external_anchors(transcript.path(), 30, first_tick, external, kimi_parser());
  EXPECT_TRUE(result) << result.error;
  return placed(result.messages);
}

// At 0.03 ticks per ms, the single anchor (1000, 100) puts 2000 ms at 100 + 30 = 130 and 500 ms at
// 100 − 15 = 85. With the sorted anchors, 1500 ms falls midway between 100 and 400 at 250, and
// 2500 ms falls midway between 400 and 500 at 450. With the external anchors (1000, 100) and
// (3000, 300), the message at 1000 ms would sit at 100, below 150, and is dropped.
TEST(Timeline, PlacementOnAnchorsFirstTickAndExternalAnchors) {
  // One anchor: the tick rate gives the slope on both sides.
  EXPECT_EQ(kimi_timeline({kimi_anchor(1000, 100), kimi_text(2000, "a", "late"), kimi_text(500, "b", "early")}, 85),
            (std::vector<Placed>{{85, true, 500}, {130, true, 2000}}));
  // Anchors out of time order in the file are put in order first.
  EXPECT_EQ(kimi_timeline({kimi_anchor(3000, 500), kimi_anchor(1000, 100), kimi_anchor(2000, 400),
                           kimi_text(1500, "a", "x"), kimi_text(2500, "b", "y")},
                          250),
            (std::vector<Placed>{{250, true, 1500}, {450, true, 2500}}));
  // No anchors: every message on the first tick, ordered by time, ties in file order.
  EXPECT_EQ(kimi_timeline({kimi_text(3000, "a", "x"), kimi_text(1000, "b", "y"), kimi_text(1000, "c", "z")}, 0),
            (std::vector<Placed>{{0, true, 1000}, {0, true, 1000}, {0, true, 3000}}));
  // With no anchors, both messages go on first tick 500, however far apart their times are.
  EXPECT_EQ(kimi_timeline({kimi_text(3000, "a", "x"), kimi_text(1000, "b", "y")}, 500),
            (std::vector<Placed>{{500, true, 1000}, {500, true, 3000}}));
  // Same time, same tick: one anchor. Same time, other tick: both stay and the later one places.
  EXPECT_EQ(
      kimi_timeline({kimi_anchor(1000, 100), kimi_anchor(1000, 100), kimi_anchor(2000, 200), kimi_text(1500, "a", "x")},
                    150),
      (std::vector<Placed>{{150, true, 1500}}));
  // The later of the two anchors at 1000 ms wins, so 1000 ms sits exactly on 400 and 2000 ms adds
  // 1000 × 0.03 = 30 to reach 430.
  EXPECT_EQ(
      kimi_timeline(
          {kimi_anchor(1000, 100), kimi_anchor(1000, 400), kimi_text(1000, "a", "x"), kimi_text(2000, "b", "y")}, 400),
      (std::vector<Placed>{{400, false, 1000}, {430, true, 2000}}));
  // External anchors: earlier lines give neither anchors nor messages; messages below the first
  // tick are dropped, and the first message is not moved.
  EXPECT_EQ(kimi_timeline({kimi_anchor(500, 9000), kimi_text(900, "a", "gone"), kimi_text(1000, "b", "x"),
                           kimi_text(2000, "c", "y"), kimi_text(3000, "d", "z")},
                          150, {{1000, 100}, {3000, 300}}),
            (std::vector<Placed>{{200, true, 2000}, {300, false, 3000}}));
}

// Three calls carry the id t: an earlier loop-event call and two toolCall blocks in a later
// message. The single result is expected only on the first block of that later message.
TEST(Timeline, AResultGoesToTheFirstCallOfTheLatestMessageNamingIt) {
  auto call = [](std::int64_t time, const std::string& id, const std::string& name) {
    return R"({"type":"context.append_loop_event","time":)" + std::to_string(time) +
           R"(,"event":{"type":"tool.call","id":")" + id + R"(","toolCallId":"t","name":")" + name + R"("}})";
  };
  Transcript transcript(
      {call(1000, "m1", "early"),
       R"({"type":"context.append_message","time":2000,"message":{"role":"assistant","content":[)"
       R"({"type":"toolCall","id":"t","name":"first"},{"type":"toolCall","id":"t","name":"second"}]}})",
       R"({"type":"context.append_loop_event","time":3000,"event":{"type":"tool.result","toolCallId":"t","result":{"output":"r"}}})"});
  const TimelineResult result = load_agent_timeline_with_external_anchors(transcript.path(), 30, 0, {}, kimi_parser());
  ASSERT_TRUE(result) << result.error;
  std::vector<std::string> with_result;
  for (const auto& message : result.messages) {
    for (const auto& block : message.blocks) {
      // Every block in this transcript is a tool call; any other kind would make std::get throw
      // std::bad_variant_access.
      const auto& use = std::get<ToolUseBlock>(block);
      if (use.result) with_result.push_back(use.name);
    }
  }
  EXPECT_EQ(with_result, std::vector<std::string>{"first"});
}

TEST(Timeline, PlaceOnAnchorsExtrapolatesAndClampsAtZero) {
  const std::vector<TickAnchor> anchors{{1000, 100}, {2000, 200}};
  // Before the first anchor, the slope between the anchors (0.1 per ms) still applies, so 500 ms
  // gives 50 and 0 ms gives 0. A far earlier time would go negative and is held at 0. An exact
  // anchor time is not approx, and with no anchors every time gives 0, approx.
  EXPECT_EQ(place_on_anchors(0, anchors, 0.03), (std::pair<double, bool>{0.0, true}));
  EXPECT_EQ(place_on_anchors(500, anchors, 0.03), (std::pair<double, bool>{50.0, true}));
  EXPECT_EQ(place_on_anchors(-100000, anchors, 0.03), (std::pair<double, bool>{0.0, true}));
  EXPECT_EQ(place_on_anchors(2000, anchors, 0.03), (std::pair<double, bool>{200.0, false}));
  EXPECT_EQ(place_on_anchors(7, {}, 0.03), (std::pair<double, bool>{0.0, true}));
}

TEST(Timeline, FileErrors) {
  const TimelineResult missing = load("/nonexistent/transcript.jsonl", 0);
  EXPECT_EQ(missing.error, "open failed: No such file or directory (os error 2)");

  // The bytes 0xff 0xfe are not valid UTF-8, and that single line fails the whole file, so the
  // good lines around it yield no messages either.
  Transcript bad_utf8(
      {kimi_text(1000, "a", "fine"), "{\"type\":\"x\",\"text\":\"\xff\xfe\"}", kimi_text(2000, "b", "x")});
  const TimelineResult unreadable =
      load_agent_timeline_with_external_anchors(bad_utf8.path(), 30, 0, {}, kimi_parser());
  EXPECT_EQ(unreadable.error, "read failed: stream did not contain valid UTF-8");
  EXPECT_TRUE(unreadable.messages.empty());

  Transcript empty({});
  const TimelineResult nothing = load(empty.path(), 0);
  EXPECT_TRUE(nothing);
  EXPECT_TRUE(nothing.messages.empty());
}

TEST(Timeline, AFifoOrALinkInPlaceOfTheTranscriptIsRefusedWithoutWaiting) {
  test::TempDir dir;
  const fs::path fifo = dir / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::string> error;
  std::future<std::string> answer = error.get_future();
  // The load runs on its own thread, so an open that blocks cannot hang the test, and the promise
  // carries the error text back.
  std::thread reader([&] { error.set_value(load(fifo, 0).error); });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A reader waiting in open() for a writer is let go by one.
  if (!answered) util::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  // Join only after a writer has released any reader blocked in open, or the join would wait
  // forever.
  reader.join();
  EXPECT_TRUE(answered) << "the reader waited on the FIFO";
  EXPECT_EQ(answer.get(), "open failed: not a regular file");

  Transcript real({kimi_text(1000, "a", "x")});
  fs::create_symlink(real.path(), dir / "link.jsonl");
  // The text is the system's message for ELOOP, error 40 on Linux.
  EXPECT_EQ(load(dir / "link.jsonl", 0).error, "open failed: Too many levels of symbolic links (os error 40)");
}

TEST(Timeline, LinesNestedPastTheReaderLimitAreSkipped) {
  // A hundred thousand brackets must neither crash nor count as JSON.
  Transcript deep({std::string(100000, '['), kimi_text(1000, "a", "kept")});
  const TimelineResult result = load_agent_timeline_with_external_anchors(deep.path(), 30, 0, {}, kimi_parser());
  ASSERT_TRUE(result) << result.error;
  // Unlike invalid UTF-8, a line nested too deep is skipped alone and the next line is still read.
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0].id, "a");
}

TEST(Timeline, DetectsTheDialectFromTheFirstLine) {
  struct Case {
    std::vector<std::string> lines;
    const TranscriptLineParser* parser;
  };
  // Only the first line counts. A protocol_version key, even a null one, picks kimi_parser over
  // any type, and surrounding spaces do not matter. A type of response_item or event_msg picks
  // codex_parser. Anything else, including an empty, non-object or unparsable line, an empty file
  // or a missing file, falls back to claude_parser.
  const Case cases[] = {
      {{R"({"protocol_version":null})"}, &kimi_parser()},
      {{R"(  {"protocol_version":"1","type":"event_msg"}  )"}, &kimi_parser()},
      {{R"({"type":"response_item"})"}, &codex_parser()},
      {{R"({"type":"event_msg","payload":{}})"}, &codex_parser()},
      {{R"({"type":"user"})", R"({"protocol_version":1})"}, &claude_parser()},
      {{""}, &claude_parser()},
      {{"[1,2]"}, &claude_parser()},
      {{"not json"}, &claude_parser()},
      {{}, &claude_parser()},
  };
  for (const Case& c : cases) {
    Transcript transcript(c.lines);
    EXPECT_EQ(&detect_transcript_parser(transcript.path()), c.parser) << (c.lines.empty() ? "" : c.lines[0]);
  }
  EXPECT_EQ(&detect_transcript_parser("/nonexistent/file"), &claude_parser());
}

}  // namespace
}  // namespace zorvane::replay
