#include "util/toml_nesting.hpp"

#include <algorithm>
#include <vector>

namespace zorvane::util {

namespace {

// The index just past the string opening at `at` (a quote); the end of the text when it is not
// closed. Multi-line strings end at the last quote of a run of three to five.
std::size_t skip_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool basic = quote == '"';
  const bool multiline = text.substr(at, 3) == std::string_view(basic ? "\"\"\"" : "'''");
  std::size_t i = at + (multiline ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    if (basic && c == '\\') {
      i += 2;
      continue;
    }
    if (!multiline && c == '\n') return i;
    if (c != quote) {
      ++i;
      continue;
    }
    if (!multiline) return i + 1;
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == quote) ++run;
    if (run >= 3) return i + std::min<std::size_t>(run, 5);
    i += run;
  }
  return text.size();
}

std::size_t skip_comment(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::size_t toml_nesting_bound(std::string_view text) {
  // The level of a table's members: 1 at the top, then as the last header set it.
  std::size_t table_level = 1;
  // The level of the members of each open array or inline table.
  std::vector<std::size_t> open;
  std::size_t dots = 0;
  bool statement_start = true;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t level = open.empty() ? table_level : open.back();
    if (c == '#') {
      i = skip_comment(text, i);
    } else if (c == '"' || c == '\'') {
      statement_start = false;
      i = skip_string(text, i);
    } else if (c == '\n') {
      dots = 0;
      if (open.empty()) statement_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '[' && open.empty() && statement_start) {
      // A table header: "[a.b]" puts its members two levels below its dots, "[[a.b]]" three.
      const bool array = i + 1 < text.size() && text[i + 1] == '[';
      std::size_t header_dots = 0;
      std::size_t j = i + (array ? 2 : 1);
      while (j < text.size() && text[j] != ']' && text[j] != '\n') {
        if (text[j] == '"' || text[j] == '\'') {
          j = skip_string(text, j);
        } else {
          if (text[j] == '.') ++header_dots;
          ++j;
        }
      }
      table_level = header_dots + (array ? 3 : 2);
      deepest = std::max(deepest, table_level);
      statement_start = false;
      i = j;
    } else {
      statement_start = false;
      if (c == '.') {
        ++dots;
        deepest = std::max(deepest, level + dots);
      } else if (c == '[' || c == '{') {
        open.push_back(level + dots + 1);
        deepest = std::max(deepest, open.back());
        dots = 0;
      } else if (c == ']' || c == '}') {
        if (!open.empty()) open.pop_back();
        dots = 0;
      } else if (c == ',') {
        dots = 0;
      }
      ++i;
    }
  }
  return std::max(deepest, std::size_t{1});
}

}  // namespace zorvane::util
