#include "vt/unicode.hpp"

#include <unicode/uchar.h>

namespace zorvane::vt {

int char_width(char32_t c) {
  if (c < 0x300) return 1;
  const auto category = u_charType(static_cast<UChar32>(c));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Utf8Decoder::Result Utf8Decoder::feed(std::uint8_t byte, char32_t& code_point) {
  if (need_ != 0) {
    if ((byte & 0xC0) != 0x80) {
      need_ = 0;
      return Result::InvalidRetry;
    }
    value_ = value_ << 6 | (byte & 0x3F);
    if (--need_ != 0) return Result::Pending;
    if (value_ < minimum_ || value_ > 0x10FFFF || (value_ >= 0xD800 && value_ <= 0xDFFF)) {
      return Result::Invalid;
    }
    code_point = value_;
    return Result::Done;
  }
  if (byte < 0x80) {
    code_point = byte;
    return Result::Done;
  }
  if ((byte & 0xE0) == 0xC0) {
    value_ = byte & 0x1F;
    need_ = 1;
    minimum_ = 0x80;
  } else if ((byte & 0xF0) == 0xE0) {
    value_ = byte & 0x0F;
    need_ = 2;
    minimum_ = 0x800;
  } else if ((byte & 0xF8) == 0xF0) {
    value_ = byte & 0x07;
    need_ = 3;
    minimum_ = 0x10000;
  } else {
    return Result::Invalid;
  }
  return Result::Pending;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  Utf8Decoder decoder;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char32_t c = 0;
    switch (decoder.feed(static_cast<std::uint8_t>(bytes[i]), c)) {
      case Utf8Decoder::Result::Pending:
        break;
      case Utf8Decoder::Result::Done:
        out.push_back(c);
        break;
      case Utf8Decoder::Result::Invalid:
        out.push_back(Utf8Decoder::kReplacement);
        break;
      case Utf8Decoder::Result::InvalidRetry:
        out.push_back(Utf8Decoder::kReplacement);
        --i;
        break;
    }
  }
  if (decoder.pending()) out.push_back(Utf8Decoder::kReplacement);
  return out;
}

}  // namespace zorvane::vt
