// Fetching images back from transcripts, and the probe that recognises transcripts.

#include "replay/json_value.hpp"
#include "replay/timeline.hpp"
#include "replay/transcript_image.hpp"
#include "replay_fixtures.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

namespace zorvane::replay {
namespace {

namespace fs = std::filesystem;

// Joins the lines with a newline after each, writes them to t.jsonl in dir and returns that path;
// the name is fixed, so a second call in the same directory overwrites the first file.
fs::path write_lines(const test::TempDir& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  test::write_file(dir / "t.jsonl", text);
  return dir / "t.jsonl";
}

// For every image the timeline loader attaches to a tool result, fetching it again by its line and
// index must give the recorded digest, size and media type, so the two readers must agree on how
// images are addressed.
TEST(TranscriptImage, FetchedBytesMatchTheTimelineDigest) {
  for (const char* name : {"claude", "codex", "kimi"}) {
    const fs::path path = kFixtures / (std::string(name) + ".jsonl");
    const TimelineResult timeline = load_agent_timeline(path, 30, 0);
    ASSERT_TRUE(timeline) << timeline.error;
    int images = 0;
    for (const auto& message : timeline.messages) {
      for (const auto& block : message.blocks) {
        const auto* use = std::get_if<ToolUseBlock>(&block);
        // Only tool uses that carry a result can hold images; every other block is skipped.
        if (!use || !use->result) continue;
        for (const ReplayImage& image : use->result->images) {
          const TranscriptImage fetched = load_transcript_image(path, image.line, image.index);
          ASSERT_TRUE(fetched) << fetched.error;
          EXPECT_EQ(util::sha256_hex(fetched.bytes), image.sha256) << name;
          EXPECT_EQ(fetched.bytes.size(), image.byte_size);
          EXPECT_EQ(fetched.media_type, image.media_type);
          ++images;
        }
      }
    }
    // Without this count the test would pass on a fixture that holds no images at all.
    EXPECT_GT(images, 0) << name;
  }
}

TEST(TranscriptImage, Errors) {
  test::TempDir dir;
  const fs::path path = write_lines(
      dir, {R"({"content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","data":"AB=="}}]})",
            "not json", R"({"a":[{"type":"image","source":{"type":"base64"}}]})",
            R"({"a":[{"type":"image","source":{"type":"base64","media_type":"image/x","data":"aGk="}}]})"});
  struct Case {
    std::uint64_t line;
    std::uint64_t index;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, "line must be >= 1"},
      {9, 0, "line 9 not found"},
      {1, 0, "image index 0 at line 1: image not found"},
      {1, 1, "image index 1 at line 1: invalid image base64: Invalid last symbol 66, offset 1."},
      {2, 0, "invalid jsonl line: expected ident at line 1 column 2"},
      {3, 0, "image index 0 at line 3: image base64 data is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_transcript_image(path, c.line, c.index).error, c.error) << c.line << "/" << c.index;
  }
  const TranscriptImage found = load_transcript_image(path, 4, 0);
  ASSERT_TRUE(found) << found.error;
  EXPECT_EQ(found.media_type, "image/x");
  EXPECT_EQ(found.bytes, "hi");
  // A file that cannot be opened gives the operating system's message with its error number.
  EXPECT_EQ(load_transcript_image(dir / "missing", 1, 0).error, "open failed: No such file or directory (os error 2)");
}

// The expectations fix which nested image each index reaches, so a change to the traversal or to
// how the index is counted shows up here. The last check gives an image block whose source is a
// string, not an object, and expects no image.
TEST(TranscriptImage, SearchIsDepthFirstInKeyOrder) {
  const nlohmann::json value =
      parse_json_line(R"({"b":[{"x":1},{"type":"image","source":{"type":"base64","data":"Yg=="}}],
      "a":[{"nested":[0,{"type":"image","source":{"type":"base64","data":"YQ=="}}]}]})");
  EXPECT_EQ(transcript_image_bytes_at_index(value, 1).bytes, "a");
  EXPECT_EQ(transcript_image_bytes_at_index(value, 0).error, "image not found");
  EXPECT_EQ(transcript_image_bytes_at_index(nlohmann::json::parse(R"([{"type":"image","source":"x"}])"), 0).error,
            "image not found");
}

TEST(TranscriptProbe, RecognisesTheDialectsAndNothingElse) {
  for (const char* name : {"claude", "codex", "kimi"}) {
    EXPECT_TRUE(is_supported_agent_transcript(kFixtures / (std::string(name) + ".jsonl"))) << name;
  }
  test::TempDir dir;
  const std::string message = R"({"type":"context.append_message","time":1,"message":{"role":"user","content":"q"}})";
  struct Case {
    const char* what;
    std::string text;
    bool expected;
  };
  // The two limit cases bracket how far the probe reads: a message after 200000 blank bytes is
  // still seen, one after 300000 is not. A first line that is not valid UTF-8 makes the probe
  // answer false rather than skip that line.
  const Case cases[] = {
      {"world events",
       R"({"tick":1,"event":"spawn"})"
       "\n"
       R"({"tick":2,"metrics":{"fps":30}})"
       "\n",
       false},
      {"codex with a top-level time only",
       R"({"type":"event_msg","timestamp":"1970-01-01T00:00:01Z","payload":{"type":"agent_message","message":"x"}})"
       "\n",
       false},
      {"message after the limit", std::string(300000, ' ') + "\n" + message + "\n", false},
      {"message inside the limit", std::string(200000, ' ') + "\n" + message + "\n", true},
      {"invalid UTF-8 first", "\xff\n" + message + "\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "p.jsonl", c.text);
    EXPECT_EQ(is_supported_agent_transcript(dir / "p.jsonl"), c.expected) << c.what;
  }
  // A missing file gives false instead of an error.
  EXPECT_FALSE(is_supported_agent_transcript(dir / "missing.jsonl"));
}

TEST(TranscriptProbe, StopsInsideOneEndlessLine) {
  test::TempDir dir;
  // A 10 MB line that would parse as a message if it were read whole.
  const std::string line = R"({"type":"context.append_message","time":1,"message":{"role":"user","content":")" +
                           std::string(10 * 1024 * 1024, 'x') + R"("}})";
  test::write_file(dir / "big.jsonl", line + "\n");
  // The probe gives up inside the line instead of reading ten megabytes, while the full kimi load
  // below still finds the one message, so only the probe's limit rejects this file.
  EXPECT_FALSE(is_supported_agent_transcript(dir / "big.jsonl"));
  const TimelineResult whole = load_agent_timeline_with_external_anchors(dir / "big.jsonl", 30, 0, {}, kimi_parser());
  ASSERT_TRUE(whole) << whole.error;
  EXPECT_EQ(whole.messages.size(), 1u);
}

}  // namespace
}  // namespace zorvane::replay
