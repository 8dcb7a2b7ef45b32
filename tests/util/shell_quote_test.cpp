/*
 * Checks the shell quoting helpers against fixed tables. shell_quote leaves plain words as they
 * are and wraps every other word in the tables in single quotes. single_quote wraps even plain
 * words. unquote_shell_word reads back both what the quoter writes and the backslash and $'...'
 * forms that bash's printf %q writes. A round-trip table ties quoter and reader together, so a
 * change to either side shows up as a word that no longer reads back as itself.
 */
#include "util/shell_quote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::util {
namespace {

// An empty word still gets a pair of quotes so it survives as an argument. An embedded quote is
// written as close quote, backslash-quote, reopen, so it's becomes 'it' then \' then 's'.
// Non-ASCII bytes, a tab and a lone tilde are quoted as well.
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

TEST(ShellQuote, SingleQuoteQuotesEveryWord) {
  EXPECT_EQ(single_quote(""), "''");
  EXPECT_EQ(single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(single_quote("plain"), "'plain'");
  EXPECT_EQ(unquote_shell_word(single_quote("a 'b' $c")), "a 'b' $c");
}

// What the quoter writes reads back as the word it quoted.
TEST(ShellQuote, QuotedWordsUnquoteToThemselves) {
  const std::string words[] = {"",
                               "ls",
                               "two words",
                               "'",
                               "it's",
                               "''\\'",
                               "a\\b",
                               "$HOME",
                               "\"q\"",
                               "tab\there",
                               "caf\xC3\xA9",
                               "trail\\",
                               std::string("nul\0byte", 8)};
  for (const std::string& word : words) {
    // The NUL word is built with an explicit length of 8 because a literal would stop at the NUL.
    // Streaming the word names it when a round trip breaks.
    EXPECT_EQ(unquote_shell_word(shell_quote(word)), word) << word;
  }
}

// The forms bash's `printf %q` writes, and words that neither it nor the quoter writes.
TEST(ShellQuote, UnquotesPrintfQFormsAndRefusesOthers) {
  const struct {
    std::string word;
    std::optional<std::string> text;
  } cases[] = {
      {"/a\\ b/c.jsonl", "/a b/c.jsonl"},
      {"it\\'s", "it's"},
      {"$'a\\tb\\'c'", "a\tb'c"},
      {"$'\\x41\\101\\e\\n'", "AA\x1b\n"},
      {"$'\\xg'", "\\xg"},
      {"$'\\0'x", std::string("\0x", 2)},
      {"pre'mid'$'\\t'post", "premid\tpost"},
      {"''", ""},
      {"'open", std::nullopt},
      {"$'open", std::nullopt},
      {"\"double\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unterminated quotes and double-quoted words give nullopt rather than a best guess. An
    // unknown escape such as \xg is kept as written, backslash included, and $'\0' yields a real
    // NUL byte.
    EXPECT_EQ(unquote_shell_word(c.word), c.text) << c.word;
  }
}

}  // namespace
}  // namespace zorvane::util
