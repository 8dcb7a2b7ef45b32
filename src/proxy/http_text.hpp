#pragma once

// Small readings of HTTP text that the request forwarder and the answer reader share.

#include "ascii/ascii.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zorvane::proxy {

// Header names that belong to one connection and are never passed on (besides those the proxy
// writes itself). `lower_name` is lower-cased.
inline bool hop_by_hop(std::string_view lower_name) {
  for (const std::string_view name : {"te", "trailer", "upgrade", "keep-alive", "proxy-connection", "transfer-encoding",
                                      "proxy-authenticate", "proxy-authorization"}) {
    if (name == lower_name) return true;
  }
  return false;
}

// Digits (hexadecimal for base 16) only after an optional "+"; nothing when empty or above `max`.
template <typename Number>
std::optional<Number> parse_unsigned(std::string_view text, int base, Number max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Number value = 0;
  for (const char c : text) {
    const int digit = base == 16 ? ascii::hex_digit_value(c) : (ascii::is_digit(c) ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    if (value > (max - static_cast<Number>(digit)) / static_cast<Number>(base)) return std::nullopt;
    value = value * static_cast<Number>(base) + static_cast<Number>(digit);
  }
  return value;
}

// The lines of a head, split at each CR LF only.
inline std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

}  // namespace zorvane::proxy
