// UTF-8 repair, Unicode trimming and lexical path handling.
#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorvane::util {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string f = kFffd;
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + f + "z"},                                 // lone continuation byte
      {"\xC0\xAF", f + f},                                       // overlong lead: each byte on its own
      {"\xE2\x82", f},                                           // truncated at the end: one replacement
      {"\xE2\x82z", f + "z"},                                    // truncated before ASCII
      {"\xF0\x9F\x98", f},                                       // three of four
      {"\xED\xA0\x80", f + f + f},                               // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", f + f + f + f},                       // past U+10FFFF
      {"\xE0\x80\x80", f + f + f},                               // overlong three-byte form
      {"\xF5\xFF", f + f},                                       // never-valid bytes
      {"\xF1\x80\x80\xE1\x80\xC2\x61", f + f + f + "a"},         // the Unicode standard's example
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(TrimUnicode, RemovesWhiteSpacePropertyOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r token \r\n", "token"},
      {"\xC2\xA0\xE2\x80\x83x y\xE3\x80\x80", "x y"},        // NO-BREAK SPACE, EM SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},            // NEL, LINE and PARAGRAPH SEPARATOR
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                    // nor is the byte order mark
      {" \xFF ", "\xFF"},                                    // invalid bytes stop the trimming
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.input), c.expected) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(trim_unicode_start("  a  "), "a  ");
  EXPECT_EQ(trim_unicode_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\n"));
  EXPECT_FALSE(is_blank(" . "));
}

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

TEST(Paths, CurrentExeIsThisTestProgram) {
  const std::filesystem::path exe = current_exe();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "util_tests");
}

}  // namespace
}  // namespace zorvane::util
