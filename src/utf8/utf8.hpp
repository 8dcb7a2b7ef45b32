#pragma once

// The one UTF-8 validator, decoder and encoder of the tree. Well-formed means: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing past U+10FFFF. Depends on nothing else here,
// so that every library (json included) can use it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// The bytes a well-formed sequence starting with `lead` takes: 1 for ASCII, 2 to 4 for
// 0xC2..0xF4, 0 for a byte that never starts one (continuations, 0xC0, 0xC1, 0xF5..0xFF).
constexpr std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// What starts at one position of a byte string.
struct Sequence {
  std::size_t length = 0;   // bytes of the well-formed sequence; 0 when ill-formed
  std::size_t subpart = 0;  // when ill-formed: the maximal subpart, at least 1 byte, that one U+FFFD replaces
  char32_t code_point = 0;  // when well-formed
};

// Decodes the sequence at `bytes[pos]`; `pos` must be inside `bytes`.
Sequence decode(std::string_view bytes, std::size_t pos);

// True when the bytes are well-formed UTF-8.
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view bytes);
// A path as text for a message or an argument, as lossy() gives its bytes.
std::string lossy_path(const std::filesystem::path& path);

// Appends the encoding of `code_point`, a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace zorvane::utf8
