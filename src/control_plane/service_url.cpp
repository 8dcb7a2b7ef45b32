/*
 * Parses a service URL with Boost.URL after web-style input stripping, then checks it. Schemes
 * other than https are refused, except http on a loopback host, and so are embedded credentials.
 * The checked URL is rebuilt as a canonical string from scheme, host, port and path only. Both
 * public normalisers share normalize; the origin form only drops the trailing "/". Ids put into
 * instance routes are percent-encoded separately, one segment at a time.
 */
#include "control_plane/service_url.hpp"

#include "ascii/ascii.hpp"
#include "util/error.hpp"
#include "util/percent_encode.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zorvane::control_plane {

namespace {

namespace urls = boost::urls;

// The unsigned cast keeps bytes 0x80 and above out of this set; as signed chars they would be
// negative and stripped.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What a URL parser following the web's URL rules does before parsing: surrounding C0 controls
// and spaces go, and so does every tab and line break inside.
std::string strip_input(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

[[noreturn]] void invalid(const ServiceUrlWording& wording, std::string_view why) {
  throw util::Error(std::string(wording.invalid) + ": " + std::string(why));
}

bool is_loopback_host(const urls::url& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv6:
      return url.host_ipv6_address() == urls::ipv6_address::loopback();
    case urls::host_type::ipv4:
      return url.encoded_host() == "127.0.0.1";
    case urls::host_type::name:
      return ascii::to_lower(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

std::string normalize(std::string_view text, const ServiceUrlWording& wording) {
  const std::string input = strip_input(text);
  auto parsed = urls::parse_uri(input);
  if (!parsed) invalid(wording, parsed.error().message());
  urls::url url(*parsed);
  if (!url.has_authority() || url.encoded_host().empty()) invalid(wording, "empty host");

  url.normalize_scheme();
  if (url.scheme() == "http") {
    if (!is_loopback_host(url)) throw util::Error(std::string(wording.needs_https));
  } else if (url.scheme() != "https") {
    throw util::Error(std::string(wording.needs_https));
  }
  if (!url.encoded_user().empty() || !url.encoded_password().empty()) {
    throw util::Error(std::string(wording.has_credentials));
  }

  // Serialised from its parts: scheme, host, a port other than the default, and the path
  // without trailing "/" (an empty one as "/"); user info, query and fragment are left out.
  std::string out(url.scheme());
  out += "://";
  switch (url.host_type()) {
    case urls::host_type::ipv6:
      // The host is written from the parsed address, so different spellings of one IPv6 address
      // give the same text.
      out += "[" + url.host_ipv6_address().to_string() + "]";
      break;
    case urls::host_type::name:
      out += ascii::to_lower(url.encoded_host());
      break;
    default:
      out += url.encoded_host();
      break;
  }
  // An explicit ":443" on https or ":80" on http is dropped, while ":8443" is kept.
  const bool default_port = url.port().empty() || (url.scheme() == "https" && url.port() == "443") ||
                            (url.scheme() == "http" && url.port() == "80");
  if (!default_port) {
    out += ':';
    out += url.port();
  }
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/base///" becomes "/base", and an empty path or "/" becomes "/".
  out += path.empty() ? "/" : path;
  return out;
}

}  // namespace

std::string normalize_service_url(std::string_view text, const ServiceUrlWording& wording) {
  return normalize(text, wording);
}

std::string normalize_service_origin(std::string_view text, const ServiceUrlWording& wording) {
  std::string url = normalize(text, wording);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr util::ByteSet kSegment = util::kUrlUnreserved;
  static constexpr util::ByteSet kDotsOnly = util::kUrlUnreserved.without(".");
  // Only a segment that is exactly "." or ".." loses "." from the kept set, so "a.b" stays as it
  // is while ".." becomes "%2E%2E".
  return util::percent_encode(segment, segment == "." || segment == ".." ? kDotsOnly : kSegment);
}

}  // namespace zorvane::control_plane
