#pragma once

#include "utf8/utf8.hpp"

#include <array>
#include <cstdint>

namespace zorvane::utf8 {

// Decodes UTF-8 that arrives a byte at a time, keeping a partial character across calls (the
// terminal emulator's input). A lead byte's bit pattern says how many bytes follow, and the whole
// sequence is judged once they are in, by the validator in utf8.hpp: an overlong form, a surrogate
// or a value past U+10FFFF is one U+FFFD for all its bytes, as terminals show it.
class StreamDecoder {
 public:
  enum class Result { Pending, Done, Invalid, InvalidRetry };

  // Feeds one byte of 0x80 or more, or any byte while a character is pending.
  // Done: `code_point` holds a character. Invalid: the byte was bad, emit U+FFFD.
  // InvalidRetry: the pending character was cut short; emit U+FFFD and feed the byte again.
  Result feed(std::uint8_t byte, char32_t& code_point);
  bool pending() const { return size_ != 0; }
  void reset() { size_ = 0; }

 private:
  std::array<char, 4> bytes_{};
  std::uint8_t size_ = 0;  // bytes held
  std::uint8_t need_ = 0;  // bytes the lead announced
};

// Decodes a whole string the way StreamDecoder does, with U+FFFD for a cut-short last character.
std::u32string decode_stream_lossy(std::string_view bytes);

}  // namespace zorvane::utf8
