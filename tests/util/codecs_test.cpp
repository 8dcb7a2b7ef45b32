// Digests and byte encodings against published test vectors.
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/percent_encode.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

// Covers the empty input, short inputs and a million-byte input that spans many blocks.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamingMatchesOneShotAtAnySplit) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  const std::string expected = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";
  // The splits are 0, 7, ..., 42 of the 43 bytes, so the first update may be empty and the second
  // never is; the digest must not depend on where updates break.
  for (std::size_t split = 0; split <= data.size(); split += 7) {
    Sha256 hasher;
    hasher.update(std::string_view(data).substr(0, split));
    hasher.update(std::string_view(data).substr(split));
    EXPECT_EQ(hasher.finish_hex(), expected) << split;
  }
}

TEST(Base64, StandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // Lengths one to six cover each padding count: one leftover byte gives two '=', two give one,
  // and a full group of three gives none.
  for (const Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                       Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain)) << c.encoded;
  }
  // The standard and URL alphabets differ only in their last two symbols, which these bytes
  // produce; the URL form also drops padding, as 'fo' shows.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_decode("Zm8"), std::string("fo"));
  EXPECT_EQ(base64url_decode("-_-_"), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64, RejectsMalformedText) {
  // 'Zh==' is refused because 'h' leaves nonzero bits after the single data byte, where 'g' leaves
  // zeros; missing padding, padding mid-text, URL symbols and trailing whitespace are refused too.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "Zm8=Zm8=", "-_-_", "Zg== "}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // The URL decoder mirrors this: it refuses padding, '+' and '/', and applies the same rules on
  // length and leftover bits.
  for (const char* bad : {"Zg==", "Z", "+/+/", "Zh"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Base64, ExplainsWhyStrictDecodingFailed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error names the offending byte by its numeric value and its zero-based offset; a length
  // that leaves one symbol in the last group is reported by length, and a short group without
  // padding as bad padding.
  for (const Case c :
       {Case{"AA$A", "Invalid symbol 36, offset 2."}, Case{"AAAAA", "Invalid input length: 5"},
        Case{"AB==", "Invalid last symbol 66, offset 1."}, Case{"AA", "Invalid padding"},
        Case{"AA=", "Invalid padding"}, Case{"A===", "Invalid symbol 61, offset 1."},
        Case{"Zm9v$m9v", "Invalid symbol 36, offset 4."}, Case{"Zm8=Zm8=", "Invalid symbol 61, offset 3."},
        Case{"Zm9vYmF=", "Invalid last symbol 70, offset 6."}, Case{"Zm9vY", "Invalid input length: 5"},
        Case{"Zm9v\n", "Invalid symbol 10, offset 4."}}) {
    const Base64Decoded decoded = base64_decode_explained(c.text);
    EXPECT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error, c.error) << c.text;
    // A failed decode leaves bytes empty rather than holding a partial result.
    EXPECT_EQ(decoded.bytes, "") << c.text;
  }
  const Base64Decoded fine = base64_decode_explained("Zm9vYmE=");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine.bytes, "fooba");
  // Empty text counts as a successful decode.
  EXPECT_TRUE(base64_decode_explained(""));
}

TEST(Hex, RoundTripAndInvalid) {
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  // Odd length and non-hex digits both fail; decoding accepts either case, while encoding writes
  // lower case.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(UrlComponent, KeepsUnreservedAsciiAndEncodesEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"Blue Fox", "Blue%20Fox"},
      {"a/b?c=d&e#f%", "a%2Fb%3Fc%3Dd%26e%23f%25"},
      {"s 1/\xc3\xbc", "s%201%2F%C3%BC"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(url_component(text), encoded) << text;
}

// Every set a caller keeps, against each of the 256 byte values: a byte of the set's list stays,
// any other is "%XX" in upper case (a blank "+" where a form asks it).
TEST(PercentEncode, KeepsExactlyEachCallersSetForEveryByte) {
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const struct {
    const char* caller;
    ByteSet set;
    BlankAs blank;
    std::string kept;
  } rows[] = {
      {"url_component", kUrlUnreserved, BlankAs::Percent, alnum + "-._~"},
      {"a preview's entry path", kUrlPath, BlankAs::Percent, alnum + "-._~/"},
      {"a child server's path", kUrlPathAndDelimiters, BlankAs::Percent, alnum + "-._~!$&'()*+,;=:@/"},
      {"a path segment of dots", kUrlUnreserved.without("."), BlankAs::Percent, alnum + "-_~"},
      {"a form field", kUrlUnreserved, BlankAs::Plus, alnum + "-._~"},
      {"everything encoded", ByteSet{}, BlankAs::Percent, ""},
  };
  // Upper-case digits, so value 0xC3 becomes '%', then kHex[0xC] and kHex[3], giving '%C3'.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& row : rows) {
    std::string all;
    std::string expected;
    for (int value = 0; value < 256; ++value) {
      const char byte = static_cast<char>(value);
      all += byte;
      if (row.kept.find(byte) != std::string::npos) {
        expected += byte;
      } else if (byte == ' ' && row.blank == BlankAs::Plus) {
        expected += '+';
      } else {
        expected += {'%', kHex[value >> 4], kHex[value & 15]};
      }
    }
    EXPECT_EQ(percent_encode(all, row.set, row.blank), expected) << row.caller;
  }
  // Without a third argument a blank becomes '%20', and each byte of a multi-byte UTF-8 character
  // is encoded on its own.
  EXPECT_EQ(percent_encode("docs/My Page.html", kUrlPath), "docs/My%20Page.html");
  EXPECT_EQ(percent_encode("\xc3\xa9?#%", kUrlPath), "%C3%A9%3F%23%25");
}

}  // namespace
}  // namespace zorvane::util
