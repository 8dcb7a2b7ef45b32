/*
 * Implements a strict JSON pull reader over a text view: a caller peeks at the next significant
 * character, then calls the matching scalar reader, or enters an object or array and loops over
 * next_member or next_element until it returns false. Nesting is tracked by depth_, which is
 * capped, and by a per-level first-item flag in first_; together they require commas between items
 * and refuse one before the first item or after the last. Every failure throws DecodeError through
 * fail_at, which turns the byte offset into a line and column when positions are on. skip_value
 * validates a whole value through the same calls, and finish checks that only whitespace remains.
 */
#include "json/reader.hpp"

#include "ascii/ascii.hpp"
#include "json/error.hpp"
#include "json/writer.hpp"
#include "utf8/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorvane::json {

namespace {

// Deepest nesting of objects and arrays combined. enter_object and enter_array fail past it, which
// also bounds the recursion in skip_value.
constexpr int kMaxDepth = 128;

// Only JSON's four whitespace characters are skipped; any other byte is left for the value readers
// to accept or refuse.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

void Reader::fail_at(std::string_view message, std::size_t offset) const {
  std::string text(message);
  if (positions_) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = offset < text_.size() ? offset : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    text += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  }
  throw DecodeError(text, positions_ ? offset : DecodeError::npos);
}

bool DecodeError::syntax() const {
  // The shape errors all start with one of these; everything else comes from the JSON syntax.
  static constexpr std::string_view kShape[] = {"invalid type: ",  "invalid value: ",   "invalid length ",
                                                "missing field `", "duplicate field `", "unknown variant `",
                                                "unknown field `"};
  const std::string_view message = what();
  for (std::string_view prefix : kShape) {
    // substr(0, n) on a shorter message returns the whole message, which then simply differs from
    // the prefix.
    if (message.substr(0, prefix.size()) == prefix) return false;
  }
  return true;
}

// Points one past the current byte so the reported column includes the offending character; at the
// end of the text there is no such character to include.
void Reader::fail_next(std::string_view message) { fail_at(message, pos_ < text_.size() ? pos_ + 1 : pos_); }

// Every end-of-input error reads "EOF while parsing <what>" at the current position.
void Reader::eof(std::string_view what) const { fail(std::string("EOF while parsing ") + std::string(what)); }

// Consumes whitespace as a side effect, so afterwards pos_ sits on the returned character; the
// value readers rely on this.
char Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Checks the rest of true, false or null byte by byte. A wrong byte is reported with its own
// column included, and running out of text is reported as EOF.
void Reader::expect_literal(std::string_view rest) {
  ++pos_;  // first letter, already seen
  for (char c : rest) {
    if (pos_ >= text_.size()) eof("a value");
    if (text_[pos_] != c) fail_next("expected ident");
    ++pos_;
  }
}

// Only the first letter picks the branch: any first byte other than 't' is checked against
// "false".
bool Reader::read_literal_bool() {
  if (text_[pos_] == 't') {
    expect_literal("rue");
    return true;
  }
  expect_literal("alse");
  return false;
}

void Reader::read_literal_null() { expect_literal("ull"); }

// Returns a view straight into the input when the string is plain ASCII without escapes. Otherwise
// it builds the decoded text in scratch and returns a view of that, which stays valid only while
// scratch is unchanged.
std::string_view Reader::read_string(std::string& scratch) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // Fast path: no escapes, plain ASCII.
  while (pos_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return text_.substr(start, pos_ - 1 - start);
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos_;
  }
  // Switching to the slow path: the bytes already scanned need no decoding and are copied as they
  // stand.
  scratch.assign(text_.data() + start, pos_ - start);
  while (true) {
    if (pos_ >= text_.size()) eof("a string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return scratch;
    }
    // Raw control characters must be escaped in JSON. pos_ is advanced first so the error's column
    // includes the character.
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // One UTF-8 sequence: the error says where it first went wrong.
      const std::size_t len = utf8::sequence_length(c);
      if (len == 0) {
        ++pos_;
        fail("invalid unicode code point");
      }
      // A multi-byte sequence cut off by the end of the text counts as EOF, not as a bad code
      // point.
      if (pos_ + len > text_.size()) eof("a string");
      for (std::size_t k = 1; k < len; ++k) {
        if (!utf8::is_continuation(static_cast<unsigned char>(text_[pos_ + k]))) {
          pos_ += k;
          fail("invalid unicode code point");
        }
      }
      // Bytes of the right shape are still refused when decode reads a different length than the
      // lead byte announces; that error is reported after the whole sequence.
      if (utf8::decode(text_, pos_).length != len) {
        pos_ += len;
        fail("invalid unicode code point");
      }
      scratch.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) eof("a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
        auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) eof("a string");
            const int h = ascii::hex_digit_value(text_[pos_++]);
            if (h < 0) fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = read_hex4();
        // A low surrogate (DC00 to DFFF) cannot begin a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) eof("a string");
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          const std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(scratch, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Checks the number grammar first: an optional minus sign, no leading zeros, and digits after '.'
// and after the exponent sign. Only the scanned span is then converted. Plain integers become
// Unsigned or Negative when from_chars takes the whole span in 64 bits; fractions, exponents and
// out-of-range integers go through strtod.
Number Reader::read_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
  if (!digit_at(pos_)) {
    if (pos_ >= text_.size()) eof("a value");
    fail_next("invalid number");
  }
  // A leading zero must stand alone: "01" fails at the '1', while "0.5" and "0e3" continue.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) fail_next("invalid number");
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ >= text_.size()) eof("a value");
      fail_next("invalid number");
    }
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ >= text_.size()) eof("a value");
      fail_next("invalid number");
    }
    while (digit_at(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n{};
  if (!is_float) {
    if (!negative) {
      // For "18446744073709551616", from_chars reports out of range, so the value falls through to
      // the float path as about 1.8446744073709552e19.
      auto [p, ec] = std::from_chars(first, last, n.u);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Kind::Unsigned;
        return n;
      }
    } else {
      // The span includes the '-', which signed from_chars accepts; "-0" reads as Negative with
      // value 0.
      auto [p, ec] = std::from_chars(first, last, n.i);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Kind::Negative;
        return n;
      }
    }
  }
  // Floats, and integers too large for 64 bits.
  n.kind = Number::Kind::Float;
  // strtod needs a terminated string, and the view goes on past the number. Because the grammar
  // was already checked, only overflow to infinity is left to refuse, as in "1e400".
  std::string copy(first, last);
  n.f = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(n.f)) fail("number out of range");
  return n;
}

// Negative holds any integer written with a minus sign, so it prints signed. Floats use the
// writer's format: 2.0 gives "floating point `2.0`".
std::string Reader::describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Negative:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + format_double(number.f) + "`";
}

// Scalars are read first, so the error can quote them and its position lies after them. Containers
// are reported at their opening character without being read. A quoted string shows its decoded
// text, not the escaped source.
void Reader::invalid_type(std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  const char c = peek();
  switch (c) {
    case '"': {
      std::string scratch;
      const std::string_view s = read_string(scratch);
      fail("invalid type: string \"" + std::string(s) + "\"" + tail);
    }
    case 't':
    case 'f': {
      const bool b = read_literal_bool();
      fail(std::string("invalid type: boolean `") + (b ? "true" : "false") + "`" + tail);
    }
    case 'n':
      read_literal_null();
      fail("invalid type: null" + tail);
    case '[':
      fail("invalid type: sequence" + tail);
    case '{':
      fail("invalid type: map" + tail);
    case '\0':
      eof("a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const Number n = read_number();
        fail("invalid type: " + describe(n) + tail);
      }
      fail_next("expected value");
  }
}

// depth_ rises before the check, so the 129th nested container fails. The 1 pushed to first_ marks
// that the coming member is the first one.
void Reader::enter_object() {
  if (++depth_ > kMaxDepth) fail_next("recursion limit exceeded");
  ++pos_;
  first_.push_back(1);
}

void Reader::enter_array() {
  if (++depth_ > kMaxDepth) fail_next("recursion limit exceeded");
  ++pos_;
  first_.push_back(1);
}

// next_member and next_element call this after consuming the closing bracket; it undoes the
// matching enter call.
void Reader::leave() {
  --depth_;
  first_.pop_back();
}

// Each call handles one step of the object: either the closing brace, or the separator (none
// before the first member), the key and the colon. It then peeks again so that an object ending
// after the colon is reported as EOF, and it leaves pos_ on the value's first character. key may
// point into scratch, so it holds only until scratch is reused.
bool Reader::next_member(std::string_view& key, std::string& scratch) {
  char c = peek();
  if (c == '\0') eof("an object");
  if (c == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = 0;
  } else {
    if (c != ',') fail_next("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') fail_next("trailing comma");
    if (c == '\0') eof("a value");
  }
  if (c != '"') fail_next("key must be a string");
  key = read_string(scratch);
  // Recorded right after the key's closing quote, so a duplicate-field error points at the key
  // rather than at the value read later.
  key_end_ = pos_;
  c = peek();
  if (c == '\0') eof("an object");
  if (c != ':') fail_next("expected `:`");
  ++pos_;
  if (peek() == '\0') eof("a value");
  return true;
}

// Follows the same steps as next_member, without keys. On true, pos_ is on the element's first
// character.
bool Reader::next_element() {
  char c = peek();
  if (c == '\0') eof("a list");
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = 0;
    return true;
  }
  if (c != ',') fail_next("expected `,` or `]`");
  ++pos_;
  c = peek();
  if (c == ']') fail_next("trailing comma");
  if (c == '\0') eof("a value");
  return true;
}

// Recurses once per nesting level, which kMaxDepth bounds. One scratch string serves all keys and
// strings at a level, because nothing read is kept.
void Reader::skip_value() {
  const char c = peek();
  std::string scratch;
  switch (c) {
    case '"':
      read_string(scratch);
      return;
    case 't':
    case 'f':
      read_literal_bool();
      return;
    case 'n':
      read_literal_null();
      return;
    case '{': {
      enter_object();
      std::string_view key;
      while (next_member(key, scratch)) skip_value();
      return;
    }
    case '[':
      enter_array();
      while (next_element()) skip_value();
      return;
    case '\0':
      eof("a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        read_number();
        return;
      }
      fail_next("expected value");
  }
}

// Peeks past trailing whitespace, so anything left after the top-level value fails.
void Reader::finish() {
  if (peek() != '\0') fail_next("trailing characters");
}

}  // namespace zorvane::json
