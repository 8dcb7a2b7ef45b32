/*
 * Checks the Uuid type and its free helpers. New version-4 ids must come out lower case in both
 * the hyphenated and the simple form, and a batch of 200 must hold no repeats. Parsing must take
 * either form in any letter case and render back in lower case. is_lower_hyphenated_v4 must refuse
 * upper case, other versions, other variants and the unhyphenated form.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvane::util {
namespace {

// Matches text against a shape where 'h' is a lower-case hex digit, 'v' a variant digit (8, 9, a,
// b) and anything else itself.
bool matches_shape(const std::string& text, std::string_view shape) {
  // The length check comes first, so shape[i] is always in range inside the loop.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Any shape character other than 'h' or 'v' must match literally, so the '-' and the version
    // digit '4' in the shapes are checked exactly.
    const bool ok = shape[i] == 'h'   ? hex
                    : shape[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Uuid, NewIdsAreLowerCaseVersion4InBothForms) {
  const std::string_view hyphenated = "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh";
  const std::string_view simple = "hhhhhhhhhhhh4hhhvhhhhhhhhhhhhhhh";
  std::set<std::string> seen;
  // A set keeps one copy of each string, so 200 entries at the end means the 200 generated ids are
  // all distinct.
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(matches_shape(id.to_string(), hyphenated)) << id.to_string();
    EXPECT_TRUE(matches_shape(id.to_simple(), simple)) << id.to_simple();
    EXPECT_TRUE(is_lower_hyphenated_v4(id.to_string()));
    seen.insert(id.to_string());
  }
  EXPECT_EQ(seen.size(), 200u);
  // 36 characters are 32 hex digits plus four hyphens; the simple form below is the 32 digits
  // alone.
  EXPECT_EQ(new_uuid().size(), 36u);
  EXPECT_EQ(new_uuid_simple().size(), 32u);
}

TEST(Uuid, ParseAcceptsBothFormsAndRoundTrips) {
  // Upper-case input is accepted here; the expectations below show that output is always lower
  // case.
  const auto parsed = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(parsed->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
  // Comparing the two optionals checks that the simple form parses to the same id as the
  // hyphenated one.
  EXPECT_EQ(Uuid::parse("67e5504410b1426f9247bb680e5fe0c8"), parsed);

  // The inputs are: empty; hyphenated but one digit short; 'x' in place of the first hyphen; a
  // non-hex 'g'; simple form one digit short; and a braced fragment.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504410b1426f9247bb680e5fe0c", "{67e55044}"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

// Unlike parse, this check accepts only the lower-case hyphenated text, with version 4 and a
// variant digit from 8 to b.
TEST(Uuid, LowerHyphenatedV4Check) {
  EXPECT_TRUE(is_lower_hyphenated_v4("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_FALSE(is_lower_hyphenated_v4("67E55044-10B1-426F-9247-BB680E5FE0C8"));  // upper case
  EXPECT_FALSE(is_lower_hyphenated_v4("67e55044-10b1-126f-9247-bb680e5fe0c8"));  // version 1
  EXPECT_FALSE(is_lower_hyphenated_v4("67e55044-10b1-426f-c247-bb680e5fe0c8"));  // wrong variant
  EXPECT_FALSE(is_lower_hyphenated_v4("67e5504410b1426f9247bb680e5fe0c8"));      // no hyphens
}

}  // namespace
}  // namespace zorvane::util
