/*
 * Cuts text to a number of characters, counted as UTF-8 sequences, and builds one-line summaries.
 */
#include "replay/text_limits.hpp"

#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

namespace zorvane::replay {

std::string truncate(std::string_view text, std::size_t max_chars) {
  // A text with no more bytes than the limit also has no more characters, so no scan is needed.
  if (text.size() <= max_chars) {
    return std::string(text);  // never more characters than bytes
  }
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (chars == max_chars) {
      std::string out(text.substr(0, at));
      out += "...";
      return out;
    }
    const std::size_t length = utf8::sequence_length(static_cast<unsigned char>(text[at]));
    // A byte with no valid sequence length counts as one character, so the loop always advances.
    // With a limit of 2, "héllo" stops at byte 3 and gives "hé...".
    at += length == 0 ? 1 : length;
    ++chars;
  }
  return std::string(text);
}

std::string first_line_clipped(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return is removed only when a line feed followed it.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return truncate(util::trim_unicode(line), kSummaryLimit);
}

}  // namespace zorvane::replay
