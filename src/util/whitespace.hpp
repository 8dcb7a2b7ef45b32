#pragma once

#include <string_view>

namespace zorvane::util {

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// The text without leading and trailing Unicode white space. Bytes that are not valid UTF-8 stop
// the trimming where they stand.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// True when the text is empty after trim_unicode.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace zorvane::util
