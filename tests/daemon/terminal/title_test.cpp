/*
 * Table-driven checks of title cleaning. normalize_terminal_title turns control characters into
 * spaces, collapses white-space runs, trims, replaces invalid UTF-8 and cuts to 160 characters,
 * giving none when nothing is left. sanitize_terminal_title replaces each control character with
 * exactly one space and returns UTF-32 text.
 */
#include "daemon/terminal/host_terminal_callbacks.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

struct TitleCase {
  std::string name;
  std::string bytes;
  std::optional<std::string> expected;
};

TEST(NormalizeTerminalTitle, SanitisesCollapsesTrimsAndCuts) {
  // At 200 characters, this is over the 160-character limit.
  const std::string long_title(200, 'a');
  const std::vector<TitleCase> cases{
      {"plain", "build", "build"},
      {"tab newline and double spaces", "a\tb\n  c", "a b c"},
      {"leading and trailing blanks", "  \t build  \r\n", "build"},
      {"only spaces", "    ", std::nullopt},
      {"only control characters", "\x01\x02\x1b\x7f", std::nullopt},
      {"empty", "", std::nullopt},
      {"C1 controls become spaces",
       "a\xc2\x85\xc2\x9b"
       "b",
       "a b"},
      {"unicode white space collapses",
       "a\xe2\x80\x83\xe3\x80\x80"
       "b",
       "a b"},
      {"invalid UTF-8 is replaced", "ok\xff", "ok\xef\xbf\xbd"},
      {"200 characters cut to 160", long_title, std::string(160, 'a')},
      {"multibyte characters counted as characters",
       std::string(100, 'a') + " " +
           [] {
             // This is 100 two-byte characters, so the whole input is 201 characters but 301
             // bytes.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
             return s;
           }(),
       std::string(100, 'a') + " " +
           [] {
             // 100 letters, a space and 59 two-byte characters make 160 characters. The cut
             // therefore counts characters, not bytes.
             std::string s;
             for (int i = 0; i < 59; ++i) s += "\xc3\xa9";
             return s;
           }()},
  };
  for (const TitleCase& c : cases) {
    EXPECT_EQ(normalize_terminal_title(c.bytes), c.expected) << c.name;
  }
}

TEST(SanitizeTerminalTitle, ReplacesControlCharactersOneForOne) {
  // Tab, DEL and a C1 control each become one space with no collapsing, while the final two-byte
  // character, which is not a control, passes through unchanged.
  EXPECT_EQ(sanitize_terminal_title("a\tb\x7f"
                                    "c\xc2\x9f"
                                    "d\xc2\xa0"
                                    "e"),
            U"a b c d\u00a0e");
}

}  // namespace
}  // namespace zorvane::daemon::terminal
