/*
 * Table test for recognized_agent_provider. Each command line is paired with the provider it
 * should yield, or nullopt. The cases cover leading assignments and the prefix words env, sudo and
 * command, paths and a trailing slash, exact lowercase names only, other whitespace including
 * U+3000, and invalid UTF-8.
 */
#include "daemon/server/terminal_stream.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::server {
namespace {

TEST(RecognizedAgentProvider, FindsTheProgramAfterPrefixWords) {
  struct Case {
    std::string line;
    std::optional<std::string> provider;
  };
  const std::vector<Case> cases = {
      {"claude", "claude"},
      {"FOO=1 sudo /usr/local/bin/claude --resume", "claude"},
      {"env kimi", "kimi"},
      {"command codex exec", "codex"},
      {"  \tcodex  ", "codex"},
      {"A=1 B=2 env sudo command ./claude", "claude"},
      {"claude/", "claude"},
      {"npx codex", std::nullopt},
      {"claude-code", std::nullopt},
      {"Claude", std::nullopt},
      {"env FOO=1", std::nullopt},
      {"", std::nullopt},
      {"sudo", std::nullopt},
      // U+3000 IDEOGRAPHIC SPACE separates words too.
      {"env\xe3\x80\x80kimi", "kimi"},
      // Invalid UTF-8 is replaced, not matched.
      {"cla\xffude", std::nullopt},
      {"\xff claude", std::nullopt},
  };
  for (const Case& c : cases) {
    // The line is streamed into the failure message, so a mismatch names its case.
    EXPECT_EQ(recognized_agent_provider(c.line), c.provider) << "line: " << c.line;
  }
}

}  // namespace
}  // namespace zorvane::daemon::server
