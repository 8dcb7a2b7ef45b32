#include "agent_recovery/hook_files.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"

namespace zorvane::agent_recovery {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of $'...' from `i` (after the opening quote) to its closing quote.
std::size_t ansi_c_part(std::string_view word, std::size_t i, std::string& out) {
  while (i < word.size() && word[i] != '\'') {
    if (word[i] != '\\' || i + 1 >= word.size()) {
      out += word[i++];
      continue;
    }
    const char c = word[i + 1];
    i += 2;
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'x': {
        int value = 0;
        int digits = 0;
        while (digits < 2 && i < word.size() && hex_value(word[i]) >= 0)
          value = value * 16 + hex_value(word[i++]), ++digits;
        out += static_cast<char>(value);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          int digits = 1;
          while (digits < 3 && i < word.size() && word[i] >= '0' && word[i] <= '7')
            value = value * 8 + (word[i++] - '0'), ++digits;
          out += static_cast<char>(value);
        } else {
          out += c;  // \\, \', \" and anything else stand for themselves
        }
    }
  }
  return i < word.size() ? i + 1 : i;
}

}  // namespace

std::string unquote_shell_word(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\\' && i + 1 < word.size()) {
      out += word[i + 1];
      i += 2;
    } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
      i = ansi_c_part(word, i + 2, out);
    } else if (c == '\'') {
      const std::size_t end = word.find('\'', i + 1);
      const std::size_t stop = end == std::string_view::npos ? word.size() : end;
      out.append(word.substr(i + 1, stop - i - 1));
      i = end == std::string_view::npos ? word.size() : end + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> read_hook_value(const std::filesystem::path& file, std::string_view key) {
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const util::IoError&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (util::trim_unicode(line.substr(0, equals)) != key) continue;
    std::string_view value = util::trim_unicode(line.substr(equals + 1));
    if (value.starts_with("$'") || value.find('\\') != std::string_view::npos) return unquote_shell_word(value);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    while (value.starts_with('\'')) value.remove_prefix(1);
    while (value.ends_with('\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> map_runtime_path(const std::filesystem::path& agent_dir, std::string_view path) {
  if (path.empty()) return std::nullopt;
  constexpr std::string_view kGuestHome = "/home/agent/";
  if (path.starts_with(kGuestHome)) return agent_dir / "sandbox-home" / path.substr(kGuestHome.size());
  return std::filesystem::path(path);
}

}  // namespace zorvane::agent_recovery
