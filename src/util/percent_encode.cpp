/*
 * Encodes byte by byte: a kept byte is copied, a blank becomes "+" only in Plus mode, and any
 * other byte becomes "%" plus two upper-case hex digits.
 */
#include "util/percent_encode.hpp"

namespace zorvane::util {

std::string percent_encode(std::string_view bytes, const ByteSet& keep, BlankAs blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep.contains(byte)) {
      out += c;
    } else if (byte == ' ' && blank == BlankAs::Plus) {
      out += '+';
    } else {
      out += '%';
      // High nibble first: byte 0x2F gives "%2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace zorvane::util
