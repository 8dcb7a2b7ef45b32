/*
 * Checks, repairs and trims UTF-8 text with one decoder, sequence_at, which measures and
 * optionally decodes the sequence at a byte offset. from_utf8_lossy copies well-formed sequences
 * and writes kReplacement once per maximal ill-formed subpart, skipping the valid_prefix length
 * that sequence_at reports. Trimming decodes forward from the start and, through last_sequence,
 * backward from the end, and stops at the first code point that is ill-formed or not white space.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace zorvane::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; `valid_prefix` receives
// the length of the maximal subpart that could still have begun a well-formed sequence (at least 1).
std::size_t sequence_at(std::string_view bytes, std::size_t pos, std::size_t& valid_prefix, char32_t* out = nullptr) {
  // Bytes are read unsigned so the comparisons below hold where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  // A bad lead byte still reports a prefix of 1, so the lossy copy always advances.
  valid_prefix = 1;
  if (lead < 0x80) {
    if (out) *out = lead;
    return 1;
  }
  std::size_t length;
  // Bounds for the next byte, narrowed only for the second: after E0 at least A0 and after F0 at
  // least 90 (no overlong forms), after ED at most 9F (no surrogates), after F4 at most 8F
  // (nothing past U+10FFFF).
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end fails with valid_prefix counting the bytes seen, so E2 82 at
    // the end gives one replacement for both bytes.
    if (pos + i >= bytes.size()) {
      return 0;
    }
    const std::uint8_t next = byte(pos + i);
    if (next < low || next > high) {
      return 0;
    }
    low = 0x80;
    high = 0xBF;
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    value = value << 6 | (next & 0x3F);
    valid_prefix = i + 1;
  }
  if (out) *out = value;
  return length;
}

// Decodes the last code point of the text; 0 when the text does not end in a well-formed one.
std::size_t last_sequence(std::string_view text, char32_t& value) {
  // Only a sequence ending exactly at the text's end counts: 41 followed by a stray 82 gives 0.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      continue;
    }
    std::size_t ignored;
    return sequence_at(text, start, ignored, &value) == length ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t ignored;
    const std::size_t length = sequence_at(bytes, pos, ignored);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t prefix;
    const std::size_t length = sequence_at(bytes, pos, prefix);
    if (length == 0) {
      out.append(kReplacement);
      pos += prefix;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t ignored;
    char32_t value;
    const std::size_t length = sequence_at(text, 0, ignored, &value);
    if (length == 0 || !is_unicode_whitespace(value)) {
      break;
    }
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    char32_t value;
    const std::size_t length = last_sequence(text, value);
    if (length == 0 || !is_unicode_whitespace(value)) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

}  // namespace zorvane::util
