/*
 * Tests code points for Unicode white space and trims it from either end of a text, decoding with
 * utf8::decode; trimming stops at the first code point that is ill-formed or not white space.
 */
#include "util/whitespace.hpp"

#include "utf8/utf8.hpp"

namespace zorvane::util {

namespace {

// Decodes the last code point of the text; 0 when the text does not end in a well-formed one.
std::size_t last_sequence(std::string_view text, char32_t& value) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    if (utf8::is_continuation(static_cast<std::uint8_t>(text[start]))) {
      continue;
    }
    const utf8::Sequence sequence = utf8::decode(text, start);
    value = sequence.code_point;
    // The final sequence counts only if it ends at the text's end: C2 85 is trimmed, while 41
    // followed by a lone 85 gives 0 and stops the trim.
    return sequence.length == length ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  // Code points are tested only after decoding, so a lone byte 85 or A0 is never taken as white
  // space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    const utf8::Sequence sequence = utf8::decode(text, 0);
    if (sequence.length == 0 || !is_unicode_whitespace(sequence.code_point)) {
      break;
    }
    text.remove_prefix(sequence.length);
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
