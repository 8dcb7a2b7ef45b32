/*
 * Unit tests for the Claude runtime's rewind and output helpers. They cover rewriting the session
 * identity in a provider command, picking the text of a control error, remapping turn checkpoints,
 * and reducing tool input and message content to display strings. Each test feeds literal inputs
 * and compares the whole result, so the cases also serve as a table of expected behaviour.
 */
#include "agent_runtime/claude/output.hpp"
#include "agent_runtime/claude/rewind.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::agent_runtime::claude {
namespace {

// The program, environment and working folder stay fixed, so comparing two commands built here
// checks only the arguments, and shows that nothing else changed.
vocabulary::ProviderCommand command_with(std::vector<std::string> args) {
  return vocabulary::ProviderCommand{"claude", std::move(args), {{"A", "1"}}, "/work"};
}

TEST(CommandForSession, ReplacesTheFirstSessionIdentityPair) {
  struct Case {
    std::vector<std::string> args;
    bool resume;
    std::vector<std::string> rewritten;
  };
  // In each case only the first identity pair is rewritten, with its value set to "new". The flag
  // becomes --resume when resume is true and --session-id otherwise. In the third case the leading
  // --resume pair becomes --session-id new and the later --session-id other is left alone. In the
  // fourth case the joined --resume=old form is not taken as a pair, so the separate --resume old
  // after it is the one replaced.
  for (const Case& c : {
           Case{{"-p", "--session-id", "old", "--verbose"}, false, {"-p", "--session-id", "new", "--verbose"}},
           Case{{"-p", "--session-id", "old"}, true, {"-p", "--resume", "new"}},
           Case{{"--resume", "old", "--session-id", "other"}, false, {"--session-id", "new", "--session-id", "other"}},
           Case{{"--resume=old", "--resume", "old"}, true, {"--resume=old", "--resume", "new"}},
       }) {
    const vocabulary::ProviderCommand rewritten = command_for_session(command_with(c.args), "new", c.resume);
    EXPECT_EQ(rewritten, command_with(c.rewritten));
  }
  // A bare --session is not an identity flag, so there is nothing to replace.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([] {
              command_for_session(command_with({"-p", "--session"}), "n", true);
            }),
            "provider command has no replaceable session identity");
  // A --session-id with no value after it counts as an identity pair, but one that cannot be
  // rewritten.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([] {
              command_for_session(command_with({"-p", "--session-id"}), "n", true);
            }),
            "provider command has an incomplete session identity");
}

TEST(ControlError, PrefersTheTextThenItsMessage) {
  // A string error is returned as it is. An object error gives its message only when that message
  // is a string. A numeric message, a missing error field or a null body all fall back to the
  // fixed rejection text.
  EXPECT_EQ(control_error(Json{{"error", "busy"}}), "busy");
  EXPECT_EQ(control_error(Json{{"error", {{"message", "no snapshot"}}}}), "no snapshot");
  EXPECT_EQ(control_error(Json{{"error", {{"message", 3}}}}), "provider rejected the rewind request");
  EXPECT_EQ(control_error(Json{{"subtype", "error"}}), "provider rejected the rewind request");
  EXPECT_EQ(control_error(Json(nullptr)), "provider rejected the rewind request");
}

TEST(RemapTurnCheckpoints, MovesOnlyMappedCheckpoints) {
  std::vector<TurnRecord> turns = {
      {"m-1", "a", "u-1"}, {"m-2", "b", std::nullopt}, {"m-3", "c", "u-9"}, {"m-4", "d", "u-1"}};
  // Only turns whose checkpoint is a key of the map move. m-1 and m-4 both hold u-1 and go to n-1;
  // m-2 has no checkpoint and m-3 holds the unmapped u-9. The unused u-2 entry adds nothing. The
  // result lists each moved message id with its new checkpoint in turn order, and the turns are
  // changed in place.
  const auto moved = remap_turn_checkpoints(turns, {{"u-1", "n-1"}, {"u-2", "n-2"}});
  EXPECT_EQ(moved, (std::vector<std::pair<std::string, std::string>>{{"m-1", "n-1"}, {"m-4", "n-1"}}));
  EXPECT_EQ(turns, (std::vector<TurnRecord>{
                       {"m-1", "a", "n-1"}, {"m-2", "b", std::nullopt}, {"m-3", "c", "u-9"}, {"m-4", "d", "n-1"}}));
}

TEST(ToolSummary, TakesTheFirstTextOfTheKnownKeys) {
  // For each tool one key is tried before another: Bash prefers description over command, Read
  // prefers file_path over path, and Grep prefers query over pattern. A non-text value or no input
  // gives the tool name itself.
  EXPECT_EQ(tool_summary("Bash", Json{{"command", "ls"}, {"description", "List"}}), "List");
  EXPECT_EQ(tool_summary("Read", Json{{"file_path", "/a"}, {"path", "/b"}}), "/a");
  EXPECT_EQ(tool_summary("Grep", Json{{"pattern", "x"}, {"query", "q"}}), "q");
  EXPECT_EQ(tool_summary("Glob", Json{{"path", 3}}), "Glob");
  EXPECT_EQ(tool_summary("Tool", nullptr), "Tool");
}

TEST(DisplayContent, ShowsTextsAndIndentsEverythingElse) {
  EXPECT_EQ(display_content("plain"), "plain");
  // Array elements that carry text are joined with newlines whether or not their type says text,
  // and others such as the image are dropped. An empty array gives an empty string.
  EXPECT_EQ(display_content(Json::parse(R"([{"type": "text", "text": "a"}, {"type": "image"}, {"text": "b"}])")),
            "a\nb");
  EXPECT_EQ(display_content(Json::array()), "");
  // Anything other than a string or array is dumped as JSON indented by two spaces. nlohmann's
  // default object keeps its keys sorted, so a comes before b.
  EXPECT_EQ(display_content(nullptr), "null");
  EXPECT_EQ(display_content(Json{{"b", 1}, {"a", Json::array()}}), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(display_content(true), "true");
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude
