/*
 * Creates, parses and formats 16-byte identifiers. new_v4 fills the bytes from fill_random and
 * stamps the version and variant bits; parse drops the four hyphens of the 36-character form, or
 * takes 32 digits as given, and leaves the digit check to hex_decode; to_string cuts the 32 digits
 * of to_simple into groups of 8-4-4-4-12.
 */
#include "util/uuid.hpp"

#include "util/hex.hpp"
#include "util/random.hpp"

namespace zorvane::util {

namespace {

// Offsets of the hyphens in the 36-character form.
constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes;
  fill_random(bytes.data(), bytes.size());
  // Version 4 goes into the high nibble of byte 6, which version() reads.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so character 19 of the text form is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (is_hyphen_position(i)) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> raw = hex_decode(digits);
  if (!raw) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
  }
  return Uuid(bytes);
}

std::string Uuid::to_simple() const { return hex_encode(bytes_.data(), bytes_.size()); }

std::string Uuid::to_string() const {
  const std::string simple = to_simple();
  std::string out;
  out.reserve(36);
  out.append(simple, 0, 8).append(1, '-');
  out.append(simple, 8, 4).append(1, '-');
  out.append(simple, 12, 4).append(1, '-');
  out.append(simple, 16, 4).append(1, '-');
  out.append(simple, 20, 12);
  return out;
}

std::string new_uuid() { return Uuid::new_v4().to_string(); }

std::string new_uuid_simple() { return Uuid::new_v4().to_simple(); }

bool is_lower_hyphenated_v4(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Character 14 is the high nibble of byte 6 and character 19 that of byte 8, the two digits
  // new_v4 fixes.
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace zorvane::util
