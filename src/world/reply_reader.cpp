/*
 * Collects a reply's bytes in buffer_ through add, which finds the end of the head and, when a
 * Content-Length line is present, fixes expected_ as the offset where the reply ends. reply then
 * splits whatever has arrived into head and body and reads the status from the head. Malformed
 * numbers read as 0 instead of throwing.
 */
#include "world/reply_reader.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

#include <cctype>
#include <vector>

namespace zorvane::world {

namespace {

// Always returns at least one line: "" gives one empty line and a trailing "\n" gives a final
// empty one, so front() needs no check. A "\r" is dropped only at a line's end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Anything that is not a plain unsigned decimal (an optional "+" allowed) counts as 0.
std::uint64_t parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    // A product that wrapped past 64 bits makes next/10 fall below value, so such a number counts
    // as 0.
    if (next / 10 != value) return 0;
    value = next;
  }
  return value;
}

// Skips the status line and stops at the first Content-Length line, so later duplicates are
// ignored. With the blank line at 40 and "Content-Length: 12", the reply ends at 40 + 4 + 12 = 56.
std::optional<std::size_t> expected_length(const std::string& buffer, std::size_t head_end) {
  const std::string head = utf8::lossy(std::string_view(buffer).substr(0, head_end));
  const std::vector<std::string_view> lines = split_lines(head);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon != 14) continue;
    if (!ascii::equal_ignoring_case(lines[i].substr(0, colon), "content-length")) continue;
    const std::string_view value = util::trim_unicode(lines[i].substr(colon + 1));
    return head_end + 4 + static_cast<std::size_t>(parse_length(value));
  }
  return std::nullopt;
}

std::uint16_t parse_status(std::string_view head) {
  const std::string_view first = split_lines(head).front();
  std::size_t pos = 0;
  auto next_word = [&]() -> std::string_view {
    while (pos < first.size() && std::isspace(static_cast<unsigned char>(first[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < first.size() && !std::isspace(static_cast<unsigned char>(first[pos]))) ++pos;
    return first.substr(start, pos - start);
  };
  // The first word, the protocol, is skipped. Since parse_length also gives 0 for bad digits, 0
  // counts only as "0" or "+0"; "abc" and "70000" both give 0.
  next_word();
  const std::string_view code = next_word();
  if (code.empty()) return 0;
  const std::uint64_t value = parse_length(code);
  if (value > 65535 || (value == 0 && code != "0" && code != "+0")) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool ReplyReader::add(std::string_view bytes) {
  buffer_.append(bytes);
  // Without a Content-Length line, expected_ stays empty, the buffer is searched again on each
  // call, and add returns false until the caller stops at the server's close.
  if (!expected_ && buffer_.size() >= 4) {
    const std::size_t head_end = buffer_.find("\r\n\r\n");
    if (head_end != std::string::npos) expected_ = expected_length(buffer_, head_end);
  }
  if (!expected_ || buffer_.size() < *expected_) return false;
  buffer_.resize(*expected_);
  return true;
}

WorldReply ReplyReader::reply() const {
  std::string_view head = buffer_;
  std::string_view rest;
  if (buffer_.size() > 3) {
    if (const std::size_t at = buffer_.find("\r\n\r\n"); at != std::string::npos) {
      head = std::string_view(buffer_).substr(0, at);
      rest = std::string_view(buffer_).substr(at + 4);
    }
  }
  return WorldReply{parse_status(utf8::lossy(head)), std::string(rest)};
}

}  // namespace zorvane::world
