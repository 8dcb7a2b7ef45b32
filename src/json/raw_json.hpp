#pragma once

#include "json/codec.hpp"

#include <string>
#include <string_view>

namespace zorvane::json {

// A JSON value carried as its compact text, never parsed into a tree: values that are only
// passed through (an event's payload) are checked once and then copied as bytes. Reading checks
// the value's syntax and keeps its text, made compact when it held whitespace; writing appends
// the text as it is.
struct RawJson {
  std::string text = "null";
  bool operator==(const RawJson&) const = default;
};

// The compact text of the value at the reader's position (which is read past).
std::string read_raw_value(Reader& r);

template <>
struct Codec<RawJson> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void write(Writer& w, const RawJson& v) {
    // The writer places separators and indentation before a value; the text then takes the place
    // of a null.
    w.null();
    std::string& out = w.text();
    out.replace(out.size() - 4, 4, v.text);
  }
  static void read(Reader& r, RawJson& v) { v.text = read_raw_value(r); }
};

}  // namespace zorvane::json
