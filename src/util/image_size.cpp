/*
 * Reads an image's pixel width and height from its header. It checks the leading signature and
 * hands off to a parser for that format, which reads fields at fixed offsets. The helpers read
 * unsigned bytes in big- or little-endian order. Each parser checks only that its own fields lie
 * within the data.
 */
#include "util/image_size.hpp"

#include <cstdlib>

namespace zorvane::util {

namespace {

// Casting through unsigned char keeps bytes above 0x7f from sign-extending.
std::uint32_t byte_at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | byte_at(d, i + 1) << 8; }
std::uint32_t le24(std::string_view d, std::size_t i) { return le16(d, i) | byte_at(d, i + 2) << 16; }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
std::uint32_t le32(std::string_view d, std::size_t i) { return le16(d, i) | le16(d, i + 2) << 16; }

bool starts(std::string_view d, std::string_view prefix, std::size_t at = 0) {
  return d.size() >= at + prefix.size() && d.substr(at, prefix.size()) == prefix;
}

std::optional<ImageSize> png(std::string_view d) {
  if (d.size() < 24) return std::nullopt;
  // The 8-byte signature is followed by the IHDR chunk's length and type, so the big-endian width
  // sits at offset 16 and the height at 20.
  return ImageSize{be32(d, 16), be32(d, 20)};
}

// The caller guarantees at least 12 bytes, which covers both little-endian fields at offsets 6 to
// 9.
std::optional<ImageSize> gif(std::string_view d) { return ImageSize{le16(d, 6), le16(d, 8)}; }

std::optional<ImageSize> bmp(std::string_view d) {
  if (d.size() < 26) return std::nullopt;
  // A negative height marks a top-down bitmap.
  const auto height = static_cast<std::int32_t>(le32(d, 22));
  // Taking the absolute value as long long also covers the most negative 32-bit value.
  const auto width = static_cast<std::int32_t>(le32(d, 18));
  return ImageSize{static_cast<std::uint64_t>(std::llabs(width)), static_cast<std::uint64_t>(std::llabs(height))};
}

std::optional<ImageSize> webp(std::string_view d) {
  if (starts(d, "VP8 ", 12)) {
    // Lossy: frame tag (3 bytes), start code, then 14-bit width and height.
    if (d.size() < 30) return std::nullopt;
    // The chunk tag is at 12 and the frame tag at 20, so width starts at 26 after the 3-byte start
    // code; the upper two bits of each field are masked off.
    return ImageSize{le16(d, 26) & 0x3fff, le16(d, 28) & 0x3fff};
  }
  if (starts(d, "VP8L", 12)) {
    // Lossless: signature byte, then width - 1 and height - 1 in 14 bits each.
    if (d.size() < 25) return std::nullopt;
    const std::uint32_t bits = le32(d, 21);
    // Bits 0 to 13 hold width minus one and bits 14 to 27 height minus one, so a stored 0 means 1
    // pixel.
    return ImageSize{(bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1};
  }
  if (starts(d, "VP8X", 12)) {
    // Extended: canvas width - 1 and height - 1 in 24 bits each.
    if (d.size() < 30) return std::nullopt;
    return ImageSize{le24(d, 24) + 1, le24(d, 27) + 1};
  }
  return std::nullopt;
}

// Walks the marker segments to the first start-of-frame.
std::optional<ImageSize> jpeg(std::string_view d) {
  std::size_t i = 2;
  // Each step needs the marker and its two-byte length; a segment cut short ends the walk with
  // nothing.
  while (i + 4 <= d.size()) {
    if (byte_at(d, i) != 0xff) return std::nullopt;
    const std::uint32_t marker = byte_at(d, i + 1);
    if (marker == 0xff) {
      ++i;  // fill byte
      continue;
    }
    // Markers without a length: TEM, RSTn, SOI, EOI.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      i += 2;
      continue;
    }
    const std::uint32_t length = be16(d, i + 2);
    // The frame header holds precision at i+4, then height at i+5 and width at i+7.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (i + 9 > d.size()) return std::nullopt;
      return ImageSize{be16(d, i + 7), be16(d, i + 5)};
    }
    // The length counts its own two bytes, so a smaller value is invalid and rejected rather than
    // skipped.
    if (length < 2) return std::nullopt;
    // Skips the two marker bytes plus the segment; at i = 2 a length of 16 moves to 20.
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_size(std::string_view d) {
  if (d.size() < 12) return std::nullopt;
  if (starts(d, "\x89PNG\r\n\x1a\n")) return png(d);
  if (starts(d, "\xff\xd8\xff")) return jpeg(d);
  if (starts(d, "GIF87a") || starts(d, "GIF89a")) return gif(d);
  if (starts(d, "RIFF") && starts(d, "WEBP", 8)) return webp(d);
  if (starts(d, "BM")) return bmp(d);
  return std::nullopt;
}

}  // namespace zorvane::util
