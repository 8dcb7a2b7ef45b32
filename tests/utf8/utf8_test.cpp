// The one UTF-8 module: validation, repair, decoding, encoding and the emulator's streaming decoder.
#include "utf8/case.hpp"
#include "utf8/stream_decoder.hpp"
#include "utf8/utf8.hpp"

#include <gtest/gtest.h>

namespace zorvane::utf8 {
namespace {

const std::string f(kReplacementText);

TEST(Utf8Lossy, ReplacesEachMaximalSubpartAndValidatesAlike) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + f + "z"},                          // lone continuation byte
      {"\xC0\xAF", f + f},                                // overlong lead: each byte on its own
      {"\xE2\x82", f},                                    // truncated at the end: one replacement
      {"\xE2\x82z", f + "z"},                             // truncated before ASCII
      {"\xF0\x9F\x98", f},                                // three of four
      {"\xED\xA0\x80", f + f + f},                        // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", f + f + f + f},                // past U+10FFFF
      {"\xE0\x80\x80", f + f + f},                        // overlong three-byte form
      {"\xF5\xFF", f + f},                                // never-valid bytes
      {"\xF1\x80\x80\xE1\x80\xC2\x61", f + f + f + "a"},  // the Unicode standard's example
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    // The same at every offset of an ASCII run, before, across and after an eight-byte step.
    for (std::size_t pad = 0; pad <= 17; ++pad) {
      const std::string padded = std::string(pad, 'a') + c.input + std::string(17 - pad % 9, 'b');
      EXPECT_EQ(is_valid(padded), c.input == c.expected) << pad << " " << testing::PrintToString(c.input);
      EXPECT_EQ(is_valid(std::string(pad, 'a') + c.input), c.input == c.expected) << pad;
    }
  }
}

TEST(Utf8, EveryScalarValueRoundTripsAndNothingElseDecodes) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto shown = static_cast<std::uint32_t>(c);
    std::string bytes;
    append(bytes, c);
    ASSERT_EQ(bytes.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u) << std::hex << shown;
    const Sequence sequence = decode(bytes, 0);
    ASSERT_EQ(sequence.length, bytes.size()) << std::hex << shown;
    ASSERT_EQ(static_cast<std::uint32_t>(sequence.code_point), shown);
  }
  // Every two-byte string with a non-ASCII lead that decodes is the encoding of its value.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int next = 0; next <= 0xFF; ++next) {
      const std::string bytes{static_cast<char>(lead), static_cast<char>(next)};
      const Sequence sequence = decode(bytes, 0);
      if (sequence.length == 0) continue;
      std::string again;
      append(again, sequence.code_point);
      EXPECT_EQ(again, bytes.substr(0, sequence.length));
    }
  }
}

TEST(FullLower, MapsAsciiByteByByteAndEverythingElseByFullUnicodeRules) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"README.Md", "readme.md"},
      {"@AZ[`az{", "@az[`az{"},                          // the neighbours of both letter ranges stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},  // NUL is a character like any other
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // "ÉTÉ": ASCII letters beside others
      {"\xC4\xB0X", "i\xCC\x87x"},                       // "İ" becomes two code points
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},          // "ΣΑ", no final-sigma context
      {"A\xFF", "a" + f},                                // a bad byte read as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(full_lower(c.input), c.expected) << c.input;
}

TEST(StreamDecoder, OneReplacementPerStructurallyCompleteBadSequence) {
  struct Case {
    const char* name;
    std::string input;
    std::u32string expected;
  };
  const Case cases[] = {
      {"text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00e9\u20ac\U0001F600"},
      {"lone continuation", "\x80z", U"\uFFFDz"},
      {"never a lead", "\xF8\xFF", U"\uFFFD\uFFFD"},
      {"overlong two-byte form", "\xC0\x80z", U"\uFFFDz"},
      {"overlong three-byte form", "\xE0\x80\x80", U"\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
      {"lead of a value past U+10FFFF", "\xF7\xBF\xBF\xBF", U"\uFFFD"},
      {"cut short: the next byte starts afresh", "\xE2\x82z\xE2\x82\xC3\xA9", U"\uFFFDz\uFFFD\u00e9"},
      {"cut short at the end", "a\xF0\x9F\x98", U"a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_stream_lossy(c.input), c.expected) << c.name;
  }
}

TEST(StreamDecoder, KeepsAPartialCharacterAcrossCalls) {
  StreamDecoder decoder;
  char32_t c = 0;
  EXPECT_EQ(decoder.feed(0xE2, c), StreamDecoder::Result::Pending);
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.feed(0x82, c), StreamDecoder::Result::Pending);
  EXPECT_EQ(decoder.feed(0xAC, c), StreamDecoder::Result::Done);
  EXPECT_EQ(c, U'\u20ac');
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(decoder.feed(0xC3, c), StreamDecoder::Result::Pending);
  EXPECT_EQ(decoder.feed('x', c), StreamDecoder::Result::InvalidRetry);
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(decoder.feed(0xC3, c), StreamDecoder::Result::Pending);
  decoder.reset();
  EXPECT_EQ(decoder.feed('x', c), StreamDecoder::Result::Done);
  EXPECT_EQ(c, U'x');
}

}  // namespace
}  // namespace zorvane::utf8
