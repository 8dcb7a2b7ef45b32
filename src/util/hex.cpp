/*
 * Converts bytes to lower-case hexadecimal digit pairs and back, high nibble first, using a digit
 * table to encode and ascii::hex_digit_value to decode.
 */
#include "util/hex.hpp"

#include "ascii/ascii.hpp"

namespace zorvane::util {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_encode(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // For the byte 0xa7, the high nibble 10 picks 'a' and the low nibble 7 picks '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = ascii::hex_digit_value(text[2 * i]);
    const int low = ascii::hex_digit_value(text[2 * i + 1]);
    // A negative value marks a character that is not a hex digit and rejects the whole text; empty
    // text decodes to an empty string.
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace zorvane::util
