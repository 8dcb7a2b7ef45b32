/*
 * Produces JSON text into one string. Each value method first calls before_value, which places the
 * comma and, in pretty layout, the newline and indentation the current container needs; key does
 * the same work for object members. Container state lives on a stack of levels, whose empty flag
 * decides whether a comma or a closing newline is due. after_key_ lets the value that follows a
 * key skip that work. Strings go through append_quoted, and doubles through append_double, which
 * needs no heap allocation.
 */
#include "json/writer.hpp"

#include "utf8/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zorvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Plain runs are copied whole. A byte from 0x80 up is copied with its sequence when utf8::decode
// accepts it; otherwise that one byte becomes the replacement text and scanning resumes at the
// next byte.
void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(value.data() + i, run - i);
    i = run;
    if (i >= value.size()) break;
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      // Each byte that does not begin a well-formed sequence is replaced on its own.
      const std::size_t len = utf8::decode(value, i).length;
      if (len == 0) {
        out.append(utf8::kReplacementText);
        ++i;
      } else {
        out.append(value.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// Without heap work: a stamp is written for every event a session logs and replays.
void append_double(std::string& out, double value) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char sci[32];
  // With no precision given, to_chars yields the shortest digits that read back to the same
  // double, and 32 bytes hold any double in scientific form.
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  // sci is "d[.ddd]e[+-]XX": split mantissa digits and exponent.
  const std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t epos = text.find('e');
  std::string_view mantissa = text.substr(0, epos);
  const char* exponent_text = text.data() + epos + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  char digits[32];
  std::size_t count = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[count++] = ch;
  }
  const std::string_view ds(digits, count);
  const int n = static_cast<int>(count);
  // Digits before the decimal point. Example: 1.5e+02 gives digits "15", exponent 2 and point 3,
  // which is written as "150.0".
  const int point = exponent + 1;  // position of the decimal point within ds
  if (negative) out.push_back('-');
  // Up to 16 integer digits are written in plain form, padded with zeros and ".0": 1e15 gives
  // "1000000000000000.0", while 1e16 goes to exponent form as "1e16".
  if (point > 0 && point <= 16) {
    if (point >= n) {
      out.append(ds);
      out.append(static_cast<std::size_t>(point - n), '0');
      out.append(".0");
    } else {
      out.append(ds.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(ds.substr(static_cast<std::size_t>(point)));
    }
  } else if (point <= 0 && point > -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(ds);
  } else {
    out.append(ds.substr(0, 1));
    if (n > 1) {
      out.push_back('.');
      out.append(ds.substr(1));
    }
    out.push_back('e');
    char exponent_digits[8];
    const auto written = std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, exponent);
    out.append(exponent_digits, written.ptr);
  }
}

}  // namespace

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// After a key, key() has already placed the separator, so the value follows directly. At top level
// nothing is placed. Otherwise a comma goes before every item but the first, followed in pretty
// layout by a newline indented two spaces per open container.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) newline_indent(levels_.size());
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

// Builds digits backwards from the end of a 40-byte buffer; 2^128−1 has 39 digits. The do-while
// writes "0" for zero.
std::string format_uint128(Uint128 value) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(at, end);
}

void Writer::unsigned_integer128(Uint128 value) {
  before_value();
  out_.append(format_uint128(value));
}

void Writer::number(double value) {
  before_value();
  append_double(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // A new level starts empty, so its first item gets no comma.
  levels_.push_back({false, true});
}

// Needs an open container on the stack. It does the comma and indent work itself and sets
// after_key_, so the next value call skips that work.
void Writer::key(std::string_view name) {
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) newline_indent(levels_.size());
  append_quoted(out_, name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

// An empty container closes on the same line, giving "{}" or "[]" even in pretty layout. Otherwise
// the bracket goes on a new line, indented to the parent's depth.
void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent(levels_.size());
  out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({true, true});
}

void Writer::end_array() { close(']'); }

}  // namespace zorvane::json
