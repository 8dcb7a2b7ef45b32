#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::vt {

// Columns a printed code point takes: 0 for combining and format characters, 2 for East
// Asian wide and full-width characters and emoji presentation, else 1.
int char_width(char32_t code_point);

void append_utf8(std::string& out, char32_t code_point);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Incremental UTF-8 decoder that keeps a partial character across calls.
class Utf8Decoder {
 public:
  static constexpr char32_t kReplacement = 0xFFFD;
  enum class Result { Pending, Done, Invalid, InvalidRetry };

  // Feeds one byte of 0x80 or more, or any byte while a character is pending.
  // Done: `code_point` holds a character. Invalid: the byte was bad, emit U+FFFD.
  // InvalidRetry: the pending character was cut short; emit U+FFFD and feed the byte again.
  Result feed(std::uint8_t byte, char32_t& code_point);
  bool pending() const { return need_ != 0; }
  void reset() { need_ = 0; }

 private:
  char32_t value_ = 0;
  char32_t minimum_ = 0;
  std::uint8_t need_ = 0;
};

}  // namespace zorvane::vt
