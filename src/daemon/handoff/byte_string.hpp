#pragma once

// Terminal output and screen states travel in the handoff as arrays of byte values (0 to 255),
// never as JSON text, since they need not be UTF-8.

#include "json/codec.hpp"

#include <string>

namespace zorvane::daemon::handoff {

struct ByteString {
  std::string bytes;
  friend bool operator==(const ByteString&, const ByteString&) = default;
};

}  // namespace zorvane::daemon::handoff

namespace zorvane::json {

template <>
struct Codec<daemon::handoff::ByteString> {
  static constexpr std::string_view expected = "a sequence";
  static void write(Writer& w, const daemon::handoff::ByteString& v) {
    w.begin_array();
    for (const char c : v.bytes) w.unsigned_integer(static_cast<unsigned char>(c));
    w.end_array();
  }
  static void read(Reader& r, daemon::handoff::ByteString& v) {
    if (r.peek() != '[') r.invalid_type(expected);
    v.bytes.clear();
    r.enter_array();
    while (r.next_element()) {
      std::uint8_t byte = 0;
      Codec<std::uint8_t>::read(r, byte);
      v.bytes.push_back(static_cast<char>(byte));
    }
  }
};

}  // namespace zorvane::json
