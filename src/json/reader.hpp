#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::json {

// A JSON number as read, before it is checked against the type that wants it.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

// A strict pull reader over JSON text. It sees what a DOM cannot (members given twice, the
// position of every token) and reports failures with the system's texts, each followed by
// " at line L column C" (line from 1; column = bytes of that line read so far).
// The whole input stays addressable, so a caller may remember an offset and come back to it:
// tagged unions look ahead for their tag and then read the object again.
class Reader {
 public:
  explicit Reader(std::string_view text, bool with_positions = true) : text_(text), positions_(with_positions) {}

  // Skips whitespace; the next significant character, or '\0' at the end.
  char peek();
  std::size_t offset() const { return pos_; }
  void seek(std::size_t offset) { pos_ = offset; }
  std::string_view text() const { return text_; }
  // Containers entered and not yet left; 0 at the top-level value.
  int depth() const { return depth_; }
  bool positions() const { return positions_; }

  // Failures. `fail` reports the position after what has been read, `fail_at` a given
  // offset, `fail_next` the position including the next character.
  [[noreturn]] void fail(std::string_view message) const { fail_at(message, pos_); }
  [[noreturn]] void fail_at(std::string_view message, std::size_t offset) const;
  [[noreturn]] void fail_next(std::string_view message);

  // Scalars; each expects peek() to have shown the value's first character.
  std::string_view read_string(std::string& scratch);
  Number read_number();
  bool read_literal_bool();
  void read_literal_null();

  // Reads (validating) and discards one value of any shape.
  void skip_value();
  // Fails with "invalid type: <what is here>, expected <expected>", reading past a scalar first.
  [[noreturn]] void invalid_type(std::string_view expected);
  // The found-value text of an invalid-type error for a scalar that has been read already.
  static std::string describe(const Number& number);

  // Objects: enter_object() consumes '{'; next_member() returns false after consuming '}',
  // otherwise reads the member's name and the ':' after it. key_end() is the offset just after
  // the last name read (where a duplicate is reported).
  void enter_object();
  bool next_member(std::string_view& key, std::string& scratch);
  std::size_t key_end() const { return key_end_; }
  // Arrays: enter_array() consumes '['; next_element() returns false after consuming ']'.
  void enter_array();
  bool next_element();

  // After the top-level value: only whitespace may follow.
  void finish();

 private:
  void expect_literal(std::string_view rest);
  void leave();
  [[noreturn]] void eof(std::string_view what) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  bool positions_;
  // Per nesting level, whether the next member/element is the first one.
  std::string first_;
};

}  // namespace zorvane::json
