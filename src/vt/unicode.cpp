/*
 * Gives the terminal column width of a code point from ICU properties, checking zero-width
 * categories and the Hangul jamo range before East Asian width and emoji presentation.
 */
#include "vt/unicode.hpp"

#include <unicode/uchar.h>

namespace zorvane::vt {

int char_width(char32_t c) {
  // Code points this low skip the ICU lookups.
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

}  // namespace zorvane::vt
