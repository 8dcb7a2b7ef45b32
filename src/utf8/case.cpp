#include "utf8/case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zorvane::utf8 {

std::string full_lower(std::string_view text) {
  // ASCII text, most names, maps byte by byte; ICU is for the rest.
  std::string ascii(text);
  bool plain = true;
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (plain) return ascii;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zorvane::utf8
