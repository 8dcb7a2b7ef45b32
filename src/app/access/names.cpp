/*
 * Name checks built on Boost.Asio's address parser: a literal is an address when make_address
 * accepts it. The authority parser splits the text by hand, and parse_origin reuses it after
 * cutting off the scheme.
 */
#include "app/access/names.hpp"

#include "ascii/ascii.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace zorvane::app::access {

bool is_ip_literal(std::string_view name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

bool is_loopback_name(std::string_view name) {
  if (name == "::1" || ascii::to_lower(name) == "localhost") return true;
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(name), ec);
  return !ec && address.is_loopback() && !(address.is_v6() && address.to_v6().is_v4_mapped());
}

std::optional<Authority> parse_authority(std::string_view text) {
  for (char c : text) {
    // Spaces, controls and non-ASCII bytes reject the whole text, whether char is signed or not.
    if (c < 33 || c > 126) return std::nullopt;
  }
  Authority out;
  std::string_view port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host lies between the brackets, so "[]" gives an empty host that is rejected below;
    // anything after ']' must be ":port".
    out.host = std::string(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Splits at the first colon, so a bare "::1" gives an empty host and is rejected.
    std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return std::nullopt;
  if (has_port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars must consume every character: "", "80x" and "-1" fail, and so does 70000.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::optional<Origin> parse_origin(std::string_view text) {
  std::size_t mark = text.find("://");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view authority = text.substr(mark + 3);
  // A path, query, fragment or userinfo makes the origin invalid; "null" has no "://" and already
  // failed.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::optional<Authority> parsed = parse_authority(authority);
  if (!parsed) return std::nullopt;
  // Only the scheme is lowercased; the host keeps its case.
  return Origin{ascii::to_lower(text.substr(0, mark)), std::move(*parsed)};
}

}  // namespace zorvane::app::access
