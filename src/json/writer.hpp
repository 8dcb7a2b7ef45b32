#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::json {

// Unsigned numbers past 64 bits (nanosecond times) are written as plain decimal digits.
__extension__ using Uint128 = unsigned __int128;

// Streams JSON text in one of the two layouts every record uses.
// Compact: no whitespace between tokens. Pretty: two-space indentation, one member or
// element per line, ": " after names, "{}" and "[]" for empty containers.
// Strings escape only '"', '\\' and characters below U+0020; bytes that are not valid UTF-8
// are replaced by U+FFFD so that what is written can always be read back.
class Writer {
 public:
  enum class Layout { Compact, Pretty };

  explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void unsigned_integer128(Uint128 value);
  void number(double value);
  void string(std::string_view value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  bool pretty() const { return pretty_; }
  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool array;
    bool empty;
  };
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);

  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<Level> levels_;
};

// Appends `value` as a JSON string literal (quotes included) with the escaping rules above.
void append_quoted(std::string& out, std::string_view value);

// The decimal digits of a 128-bit unsigned number.
std::string format_uint128(Uint128 value);

// Formats a double the way records write floating-point numbers: shortest round-trip digits,
// always with a decimal point or an exponent ("1.0", "0.5", "1e20").
std::string format_double(double value);

}  // namespace zorvane::json
