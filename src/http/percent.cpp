/*
 * Decodes percent-escapes in one pass into a string sized for the input, then rejects the result
 * if it is not valid UTF-8.
 */
#include "http/percent.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"

namespace zorvane::http {

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' is decoded only when two more characters follow. A "%4" at the end, or "%zz", falls
    // through and is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int high = ascii::hex_digit_value(text[i + 1]);
      const int low = ascii::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // A '+' that came from "%2B" stays '+', because decoded bytes never reach this line.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  // This checks the decoded bytes: "%C3%A9" passes, "%FF" fails.
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace zorvane::http
