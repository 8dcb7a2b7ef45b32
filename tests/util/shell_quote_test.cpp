#include "util/shell_quote.hpp"

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

TEST(ShellQuote, LeavesSafeWordsAndQuotesTheRest) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"ls", "ls"},
      {"-la", "-la"},
      {"/usr/local/bin/tool-1.2_x", "/usr/local/bin/tool-1.2_x"},
      {"user@host:path", "user@host:path"},
      {"", "''"},
      {"two words", "'two words'"},
      {"'", "''\\'''"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a;b", "'a;b'"},
      {"tab\there", "'tab\there'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"~", "'~'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

}  // namespace
}  // namespace zorvane::util
