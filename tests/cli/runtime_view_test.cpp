/*
 * Tests the formatting helpers behind the runtime list: the status and type words, the padded text
 * table and the JSON array. All of them take RuntimeDescriptor values built by the local helper,
 * so no daemon or connection is involved.
 */
#include "cli/runtime_view.hpp"

#include <gtest/gtest.h>

namespace zorvane::cli {
namespace {

namespace protocol = daemon_api::protocol;
using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;
using vocabulary::TerminalActivity;

protocol::RuntimeDescriptor runtime(std::string id, RuntimeKind kind, RuntimeState state, std::string title,
                                    std::string cwd, std::optional<TerminalActivity> activity = std::nullopt) {
  protocol::RuntimeDescriptor d;
  d.runtime_id = std::move(id);
  d.kind = kind;
  d.state = state;
  d.title = std::move(title);
  d.cwd = std::move(cwd);
  d.terminal_activity = activity;
  return d;
}

// Activity changes the word only for Running: Running with Working gives "working", Running
// without activity gives "running", and Starting with Working stays "starting".
TEST(RuntimeView, StatusWordFollowsActivityOnlyWhileRunning) {
  const struct {
    RuntimeState state;
    std::optional<TerminalActivity> activity;
    std::string word;
  } cases[] = {
      {RuntimeState::Running, TerminalActivity::Working, "working"},
      {RuntimeState::Running, TerminalActivity::Idle, "idle"},
      {RuntimeState::Running, std::nullopt, "running"},
      {RuntimeState::Starting, TerminalActivity::Working, "starting"},
      {RuntimeState::Stopping, std::nullopt, "stopping"},
      {RuntimeState::Exited, TerminalActivity::Idle, "exited"},
      {RuntimeState::Failed, std::nullopt, "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_word(runtime("id", RuntimeKind::Terminal, c.state, "", "", c.activity)), c.word);
  }
  EXPECT_EQ(type_word(RuntimeKind::Terminal), "terminal");
  EXPECT_EQ(type_word(RuntimeKind::Agent), "agent");
}

// Each column has a fixed width: ID 10, TYPE 11, STATUS 12, NAME 22. A 26-character name is not
// cut but followed by two spaces, pushing its CWD right; the 5-character id "short" is padded to
// 10.
TEST(RuntimeView, TableKeepsDaemonOrderAndPadsColumns) {
  const std::vector<protocol::RuntimeDescriptor> runtimes = {
      runtime("0123456789abcdef", RuntimeKind::Terminal, RuntimeState::Running, "shell", "/home/u",
              TerminalActivity::Working),
      runtime("fedcba9876543210", RuntimeKind::Agent, RuntimeState::Running, "a title longer than twenty", "/srv"),
      runtime("short", RuntimeKind::Terminal, RuntimeState::Exited, "", "/tmp"),
  };
  EXPECT_EQ(runtime_table(runtimes),
            "ID        TYPE       STATUS      NAME                  CWD\n"
            "01234567  terminal   working     shell                 /home/u\n"
            "fedcba98  agent      running     a title longer than twenty  /srv\n"
            "short     terminal   exited                            /tmp\n");
  // An empty list prints a message instead of a header.
  EXPECT_EQ(runtime_table({}), "No persistent terminals or agents.\n");
}

TEST(RuntimeView, TableEscapesControlCharactersInNamesAndFolders) {
  const std::vector<protocol::RuntimeDescriptor> runtimes = {
      runtime("0123456789abcdef", RuntimeKind::Terminal, RuntimeState::Exited,
              "a\x1b[2J\x1b]0;x\x07"
              "b\nc\td\re\x7f\xc2\x9b\u00e9",
              "/tmp/\x1b[31mred\n"),
  };
  EXPECT_EQ(runtime_table(runtimes),
            "ID        TYPE       STATUS      NAME                  CWD\n"
            "01234567  terminal   exited      a\\x1b[2J\\x1b]0;x\\x07b\\nc\\td\\re\\x7f\\u{9b}\u00e9  "
            "/tmp/\\x1b[31mred\\n\n");
}

TEST(RuntimeView, ShortIdNeverSplitsACharacter) {
  // Byte 8 is inside the two-byte "é": the whole id is shown.
  const std::string id = "abcdefg\xC3\xA9xyz";
  const std::string table = runtime_table({runtime(id, RuntimeKind::Terminal, RuntimeState::Running, "t", "/")});
  const std::string row = table.substr(table.find('\n') + 1);
  // The id is 12 bytes, so this checks that the full id is followed by the two-space gap rather
  // than a shortened form.
  EXPECT_EQ(row.substr(0, id.size() + 2), id + "  ");
}

TEST(RuntimeView, JsonIsThePrettyDescriptorArray) {
  // An empty list is still a JSON array; keys keep the descriptor's order with two-space
  // indentation, and terminal_activity appears when set.
  EXPECT_EQ(runtime_json({}), "[]\n");
  EXPECT_EQ(runtime_json(
                {runtime("r1", RuntimeKind::Terminal, RuntimeState::Running, "shell", "/w", TerminalActivity::Idle)}),
            "[\n"
            "  {\n"
            "    \"runtime_id\": \"r1\",\n"
            "    \"kind\": \"terminal\",\n"
            "    \"state\": \"running\",\n"
            "    \"title\": \"shell\",\n"
            "    \"cwd\": \"/w\",\n"
            "    \"terminal_activity\": \"idle\"\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace zorvane::cli
