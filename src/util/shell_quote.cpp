/*
 * Converts between byte strings and shell words. shell_quote leaves words of safe characters bare
 * and otherwise passes them to single_quote, which closes the quote, writes an escaped ' and
 * reopens for each embedded quote. unquote_shell_word reverses this, reading backslash escapes,
 * '...' segments and $'...' segments, the last decoded by read_ansi_c. It returns nothing on a
 * double quote or an unclosed quote.
 */
#include "util/shell_quote.hpp"

#include "ascii/ascii.hpp"

#include <algorithm>

namespace zorvane::util {

namespace {

bool is_safe(char c) {
  return ascii::is_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// The body of $'...' from `i` (after the opening quote) to its closing quote, which `i` ends
// past; false when it does not close.
bool read_ansi_c(std::string_view text, std::size_t& i, std::string& out) {
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\'') return true;
    // A backslash as the very last byte is kept as itself.
    if (c != '\\' || i >= text.size()) {
      out.push_back(c);
      continue;
    }
    const char e = text[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'e':
      case 'E':
        out.push_back('\x1b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        // At most two hex digits are taken: "\x41B" gives 'A' followed by 'B'.
        int value = 0, digits = 0;
        while (digits < 2 && i < text.size() && ascii::hex_digit_value(text[i]) >= 0)
          value = value * 16 + ascii::hex_digit_value(text[i++]), ++digits;
        if (digits == 0)
          out += "\\x";  // as bash leaves it
        else
          out.push_back(static_cast<char>(value));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Up to three octal digits are taken: "\101" gives the byte 65, 'A'.
          int value = e - '0', digits = 1;
          while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7')
            value = value * 8 + (text[i++] - '0'), ++digits;
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(e);  // \\ \' \" and anything else stand for themselves
        }
    }
  }
  // The text ran out before a closing quote.
  return false;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  // The empty word is never left bare, since a shell would drop it; single_quote turns it into ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_safe)) {
    return std::string(word);
  }
  return single_quote(word);
}

std::string single_quote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    // For example, it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::string> unquote_shell_word(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\\' && i + 1 < word.size()) {
      out.push_back(word[i + 1]);
      i += 2;
    } else if (c == '\'') {
      // Inside single quotes nothing is escaped, so the next ' always closes.
      const std::size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
      i += 2;
      if (!read_ansi_c(word, i, out)) return std::nullopt;
    } else if (c == '"') {
      return std::nullopt;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace zorvane::util
