// What the watchdog reads from the hooks' files, and how it quotes its log.

#include "agent_recovery/hook_files.hpp"
#include "agent_recovery/watchdog.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::agent_recovery {
namespace {

TEST(HookValues, UndoBashQuotingAndStripPlainQuotes) {
  test::TempDir dir;
  const auto file = dir / "hook_session.env";
  test::write_file(file,
                   "junk line\n"
                   " SESSION_ID = \"'abc'\" \r\n"
                   "TRANSCRIPT_PATH=/home/agent/my\\ project/x.jsonl\n"
                   "EMPTY=\n"
                   "ANSI=$'a\\tb\\'c'\n"
                   "UNCLOSED='it\\'s'\n"
                   "SESSION_ID=second\n");
  EXPECT_EQ(read_hook_value(file, "SESSION_ID"), "abc");
  EXPECT_EQ(read_hook_value(file, "TRANSCRIPT_PATH"), "/home/agent/my project/x.jsonl");
  EXPECT_EQ(read_hook_value(file, "EMPTY"), "");
  EXPECT_EQ(read_hook_value(file, "ANSI"), "a\tb'c");
  // Not a word %q writes: read as any other value.
  EXPECT_EQ(read_hook_value(file, "UNCLOSED"), "it\\'s");
  EXPECT_EQ(read_hook_value(file, "session_id"), std::nullopt);
  EXPECT_EQ(read_hook_value(dir / "missing", "SESSION_ID"), std::nullopt);
}

TEST(HookValues, SandboxHomePathsMapIntoTheAgentDirectory) {
  EXPECT_EQ(map_runtime_path("/agents/a", "/home/agent/.claude/projects/x.jsonl"),
            std::filesystem::path("/agents/a/sandbox-home/.claude/projects/x.jsonl"));
  EXPECT_EQ(map_runtime_path("/agents/a", "/elsewhere/x"), std::filesystem::path("/elsewhere/x"));
  EXPECT_EQ(map_runtime_path("/agents/a", ""), std::nullopt);
  EXPECT_EQ(shell_quote("a+b/c:d@e_f.g-h"), "a+b/c:d@e_f.g-h");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace zorvane::agent_recovery
