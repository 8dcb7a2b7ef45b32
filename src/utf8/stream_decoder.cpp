/*
 * Implements the byte-at-a-time UTF-8 decoder. ASCII passes straight through, and a lead byte
 * fixes how many bytes to collect. A full sequence goes to the shared validator, which must
 * consume exactly that many bytes. decode_stream_lossy drives the decoder over a whole string,
 * turning each failure into U+FFFD.
 */
#include "utf8/stream_decoder.hpp"

namespace zorvane::utf8 {

namespace {

// The length the bit pattern of a lead byte announces, well-formed or not; 0 for a
// continuation byte and 0xF8..0xFF.
std::uint8_t announced_length(std::uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

StreamDecoder::Result StreamDecoder::feed(std::uint8_t byte, char32_t& code_point) {
  if (size_ == 0) {
    if (byte < 0x80) {
      code_point = byte;
      return Result::Done;
    }
    need_ = announced_length(byte);
    // A stray continuation byte or 0xF8..0xFF is rejected on its own, with nothing held.
    if (need_ == 0) return Result::Invalid;
    bytes_[size_++] = static_cast<char>(byte);
    return Result::Pending;
  }
  if (!is_continuation(byte)) {
    size_ = 0;
    return Result::InvalidRetry;
  }
  bytes_[size_++] = static_cast<char>(byte);
  if (size_ < need_) return Result::Pending;
  size_ = 0;
  const Sequence sequence = decode(std::string_view(bytes_.data(), need_), 0);
  // Any other length means the validator refused the sequence, so all its bytes become one U+FFFD.
  if (sequence.length != need_) return Result::Invalid;
  code_point = sequence.code_point;
  return Result::Done;
}

std::u32string decode_stream_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  StreamDecoder decoder;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char32_t c = 0;
    switch (decoder.feed(static_cast<std::uint8_t>(bytes[i]), c)) {
      case StreamDecoder::Result::Pending:
        break;
      case StreamDecoder::Result::Done:
        out.push_back(c);
        break;
      case StreamDecoder::Result::Invalid:
        out.push_back(kReplacement);
        break;
      case StreamDecoder::Result::InvalidRetry:
        out.push_back(kReplacement);
        // Steps back so the same byte is fed again as the start of a new character.
        --i;
        break;
    }
  }
  if (decoder.pending()) out.push_back(kReplacement);
  return out;
}

}  // namespace zorvane::utf8
