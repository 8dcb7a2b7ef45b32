#include "provider/common/text.hpp"

#include "util/whitespace.hpp"

namespace zorvane::provider {

std::string unquote_shell_value(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() >= 2 && trimmed.front() == trimmed.back() && (trimmed.front() == '"' || trimmed.front() == '\'')) {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of $'...' from `i` (after the opening quote) to its closing quote; false when it does
// not close.
bool read_ansi_c(std::string_view text, std::size_t& i, std::string& out) {
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\'') return true;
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
        int value = 0, digits = 0;
        while (digits < 2 && i < text.size() && hex_value(text[i]) >= 0)
          value = value * 16 + hex_value(text[i++]), ++digits;
        if (digits == 0)
          out += "\\x";
        else
          out.push_back(static_cast<char>(value));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7')
            value = value * 8 + (text[i++] - '0'), ++digits;
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(e);  // \\ \' \" and anything else stand for themselves
        }
    }
  }
  return false;
}

}  // namespace

std::string unquote_printf_q(std::string_view text) {
  const std::string_view word = util::trim_unicode(text);
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\\' && i + 1 < word.size()) {
      out.push_back(word[i + 1]);
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return unquote_shell_value(text);
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
      i += 2;
      if (!read_ansi_c(word, i, out)) return unquote_shell_value(text);
    } else if (c == '"') {
      return unquote_shell_value(text);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> parse_http_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  rest = util::trim_unicode(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace zorvane::provider
