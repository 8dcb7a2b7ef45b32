/*
 * Finds the nesting at a byte offset by scanning the text once up to it, keeping a stack of Levels
 * (the member name inside an object, the position inside an array), then joining that stack into a
 * path. Strings are skipped as units, so brackets, commas and colons inside them don't count.
 */
#include "json/path.hpp"

#include <vector>

namespace zorvane::json {

namespace {

// One open container on the stack.
struct Level {
  bool array = false;
  bool in_value = false;  // object: the current member's ':' has been read
  std::size_t index = 0;  // array: position of the current element
  std::string key;        // object: name of the current member
};

// Reads the string starting at text[i] == '"' (stopping at `end`); returns the index after it.
std::size_t scan_string(std::string_view text, std::size_t i, std::size_t end, std::string* out) {
  ++i;
  while (i < end && text[i] != '"') {
    // An escape takes two characters, so an escaped quote never ends the string.
    if (text[i] == '\\' && i + 1 < end) {
      const char e = text[i + 1];
      if (out) {
        switch (e) {
          case 'n':
            out->push_back('\n');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'u':
            out->append("\\u");
            break;  // rare in names; kept as written
          default:
            out->push_back(e);
        }
      }
      i += 2;
      continue;
    }
    if (out) out->push_back(text[i]);
    ++i;
  }
  // An unterminated string returns `end`, which ends the caller's loop.
  return i < end ? i + 1 : end;
}

}  // namespace

std::string path_at(std::string_view text, std::size_t offset) {
  const std::size_t end = offset < text.size() ? offset : text.size();
  std::vector<Level> levels;
  std::size_t i = 0;
  while (i < end) {
    const char c = text[i];
    switch (c) {
      case '{':
      case '[':
        levels.push_back(Level{c == '[', false, 0, {}});
        ++i;
        break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        ++i;
        break;
      case ':':
        if (!levels.empty()) levels.back().in_value = true;
        ++i;
        break;
      case ',':
        if (!levels.empty()) {
          Level& l = levels.back();
          if (l.array) {
            ++l.index;
          } else {
            // After a comma an object waits for its next key again.
            l.in_value = false;
            l.key.clear();
          }
        }
        ++i;
        break;
      case '"': {
        // A string is a key only in an object before its ':'; values are skipped without copying.
        const bool is_key = !levels.empty() && !levels.back().array && !levels.back().in_value;
        if (is_key) levels.back().key.clear();
        i = scan_string(text, i, end, is_key ? &levels.back().key : nullptr);
        break;
      }
      default:
        ++i;
    }
  }
  std::string path;
  for (const Level& l : levels) {
    if (l.array) {
      path += "[" + std::to_string(l.index) + "]";
    } else if (l.in_value) {
      if (!path.empty()) path += ".";
      path += l.key;
    } else {
      // Levels deeper than this object are left out. For `{"a":[1,{"b":` the stack gives a, [1],
      // b, so the path is "a[1].b".
      break;  // between members: the failure belongs to this object
    }
  }
  return path;
}

}  // namespace zorvane::json
