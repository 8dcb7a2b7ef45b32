// Pixel sizes from the headers of each supported image format, and what is too short to tell.

#include "util/image_size.hpp"

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string le16(int v) { return bytes({v & 0xff, v >> 8 & 0xff}); }
// Takes a 64-bit value so a negative such as -34 comes out as its two's complement low 32 bits.
std::string le32(std::int64_t v) {
  return le16(static_cast<int>(v & 0xffff)) + le16(static_cast<int>(v >> 16 & 0xffff));
}
std::string be32(std::uint32_t v) {
  return bytes({int(v >> 24), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)});
}

TEST(ImageSize, HeadersOfEachFormat) {
  // Cut to 22 bytes below: signature, chunk length, chunk type and width fill 20 bytes, leaving
  // only half the height.
  const std::string png = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(640) + be32(480) + bytes({8, 2, 0, 0, 0});
  const std::string gif = "GIF89a" + le16(300) + le16(200) + bytes({0, 0, 0, 0});
  // Width at offset 18, height at 22; the negative height marks a top-down bitmap and is expected
  // back as 34.
  const std::string bmp = "BM" + std::string(16, '\0') + le32(12) + le32(-34) + std::string(8, '\0');
  // The frame gives precision 8, then height 0x012c = 300 and width 0x00c8 = 200; 6 + 14 + 6 = 26
  // bytes ends right after the Huffman segment.
  const std::string jpeg = bytes({0xff, 0xd8, 0xff, 0xe0, 0, 16}) + std::string(14, 'j') +
                           bytes({0xff, 0xc4, 0, 4, 1, 2}) +  // a Huffman table: not a frame
                           bytes({0xff, 0xc2, 0, 17, 8, 0x01, 0x2c, 0x00, 0xc8, 3});
  // The two high bits set on the width are not counted: the expected width stays 320.
  const std::string webp_lossy =
      "RIFF" + le32(100) + "WEBPVP8 " + le32(80) + bytes({0, 0, 0, 0x9d, 0x01, 0x2a}) + le16(0xc000 | 320) + le16(240);
  // Width and height minus one in 14-bit fields: 999 | 749 << 14.
  const std::uint32_t lossless_bits = (1000 - 1) | (750 - 1) << 14;
  const std::string webp_lossless = "RIFF" + le32(100) + "WEBPVP8L" + le32(80) + bytes({0x2f}) + le32(lossless_bits);
  const std::string webp_extended = "RIFF" + le32(100) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
                                    bytes({0x0f, 0x27, 0}) + bytes({0x3f, 0x1f, 0});

  struct Case {
    const char* what;
    std::string data;
    std::optional<ImageSize> size;
  };
  // The 11-byte GIF already holds both sizes in bytes 6 to 9, yet yields nothing, so the reader
  // asks for more than the dimensions.
  const Case cases[] = {
      {"png", png, ImageSize{640, 480}},
      {"png cut before the height", png.substr(0, 22), std::nullopt},
      {"gif", gif, ImageSize{300, 200}},
      {"gif of 11 bytes", gif.substr(0, 11), std::nullopt},
      {"bmp, top-down", bmp, ImageSize{12, 34}},
      {"jpeg", jpeg, ImageSize{200, 300}},
      {"jpeg without a frame", jpeg.substr(0, 26), std::nullopt},
      {"webp lossy", webp_lossy, ImageSize{320, 240}},
      {"webp lossless", webp_lossless, ImageSize{1000, 750}},
      {"webp extended", webp_extended, ImageSize{10000, 8000}},
      {"riff that is not webp", "RIFF" + le32(100) + "WAVEfmt " + std::string(20, '\0'), std::nullopt},
      {"text", "hello world, not an image", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_image_size(c.data), c.size) << c.what;
  }
}

}  // namespace
}  // namespace zorvane::util
