#pragma once

// Percent-encoding: every byte outside the set a caller keeps becomes "%XX" (upper-case
// hexadecimal). Each kind of URL part is a set below, so an encoder is a set, never a new loop.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::util {

// A set of byte values, built at compile time.
class ByteSet {
 public:
  constexpr ByteSet() = default;

  // ASCII letters and digits, and the bytes of `extra`.
  static constexpr ByteSet alnum_and(std::string_view extra) {
    ByteSet set;
    for (int c = 0; c < 256; ++c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) set.add(c);
    }
    for (const char c : extra) set.add(static_cast<unsigned char>(c));
    return set;
  }

  constexpr ByteSet without(std::string_view bytes) const {
    ByteSet set = *this;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      set.bits_[byte >> 6] &= ~(std::uint64_t{1} << (byte & 63));
    }
    return set;
  }

  constexpr bool contains(unsigned char byte) const { return (bits_[byte >> 6] >> (byte & 63)) & 1; }

 private:
  constexpr void add(int byte) { bits_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }

  std::array<std::uint64_t, 4> bits_{};
};

// The unreserved characters of a URL: kept in any part of it ("/" is encoded).
inline constexpr ByteSet kUrlUnreserved = ByteSet::alnum_and("-._~");
// A path of segments: the unreserved characters and "/".
inline constexpr ByteSet kUrlPath = ByteSet::alnum_and("-._~/");
// A path as a server reads it back: "/" and the sub-delimiters, ":" and "@" as they are, so a
// decoded path is written again as its client wrote it (what may end the path is encoded).
inline constexpr ByteSet kUrlPathAndDelimiters = ByteSet::alnum_and("-._~!$&'()*+,;=:@/");

// What a blank becomes: "%20", or "+" in a form body (application/x-www-form-urlencoded).
enum class BlankAs { Percent, Plus };

std::string percent_encode(std::string_view bytes, const ByteSet& keep, BlankAs blank = BlankAs::Percent);

// The text as one URL component: every byte but the unreserved ones encoded, "/" and each byte of
// a multi-byte character included.
inline std::string url_component(std::string_view text) { return percent_encode(text, kUrlUnreserved); }

}  // namespace zorvane::util
