// Unicode trimming, lines and lexical path handling.
#include "util/error.hpp"
#include "util/lines.hpp"
#include "util/path.hpp"
#include "util/whitespace.hpp"

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

// Only code points with the Unicode White_Space property are trimmed: ASCII space and controls,
// no-break and em space, NEL, and the line and paragraph separators. Zero-width space and the byte
// order mark are not trimmed. Trimming stops at the first byte that is not valid UTF-8 and leaves
// that byte in place.
TEST(TrimUnicode, RemovesWhiteSpacePropertyOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r token \r\n", "token"},
      {"\xC2\xA0\xE2\x80\x83x y\xE3\x80\x80", "x y"},              // NO-BREAK SPACE, EM SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},                  // NEL, LINE and PARAGRAPH SEPARATOR
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte order mark
      {" \xFF ", "\xFF"},                                          // invalid bytes stop the trimming
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.input), c.expected) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(trim_unicode_start("  a  "), "a  ");
  EXPECT_EQ(trim_unicode_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\n"));
  EXPECT_FALSE(is_blank(" . "));
}

// Each line feed ends a line, and a final one adds no empty line. A carriage return is dropped
// only just before a line end or at the text's end, so one in mid-line stays.
TEST(SplitLines, LineFeedsSplitAndCarriageReturnsAtLineEndsGo) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r", {"a", "b"}},
      {"\n\nc", {"", "", "c"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << text;
}

// Normalization is purely textual. A '..' cancels the name before it, and a '..' above the root is
// dropped. Leading '..' in a relative path are kept, and an empty result becomes '.'. For
// ../a/../../b, a cancels with the next '..', leaving ../../b.
TEST(NormalizeLexically, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  for (const Case c : {Case{"/a/b/../c/./d/", "/a/c/d"}, Case{"a//b", "a/b"}, Case{"/../x", "/x"}, Case{"/", "/"},
                       Case{"../a/../../b", "../../b"}, Case{"a/..", "."}, Case{"", "."}, Case{"./", "."},
                       Case{"a/b/../../..", ".."}}) {
    EXPECT_EQ(normalize_lexically(c.input).native(), c.expected) << c.input;
  }
}

// join returns the second path alone when it is absolute. path_to_utf8 gives an empty result for
// invalid bytes, while the _or_throw form raises Error with a fixed message.
TEST(Paths, JoinAbsoluteAndUtf8) {
  EXPECT_EQ(join("/base", "x/y").native(), "/base/x/y");
  EXPECT_EQ(join("/base", "/abs").native(), "/abs");
  EXPECT_TRUE(is_absolute("/x"));
  EXPECT_FALSE(is_absolute("x"));
  EXPECT_EQ(path_to_utf8("/tmp/\xC3\xA9"), std::string("/tmp/\xC3\xA9"));
  EXPECT_FALSE(path_to_utf8("/tmp/\xFF"));
  try {
    path_to_utf8_or_throw("/tmp/\xFF");
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(Paths, ARelativePathIsTheCurrentDirectorysAndAnAbsoluteOneStays) {
  EXPECT_EQ(absolute_from_current_dir("/abs/x"), "/abs/x");
  EXPECT_EQ(absolute_from_current_dir("rel/x"), std::filesystem::current_path() / "rel/x");
}

TEST(Paths, CurrentExeIsThisTestProgram) {
  const std::filesystem::path exe = current_exe();
  EXPECT_TRUE(exe.is_absolute());
  // The expected name ties this check to the test binary's target name.
  EXPECT_EQ(exe.filename(), "util_tests");
}

}  // namespace
}  // namespace zorvane::util
