#pragma once

// The hosted service's base URL as every client of it writes it: parsed as an absolute URL,
// https (http only on a loopback host), no credentials, no query or fragment, no trailing "/"
// on a non-root path, scheme and host in lower case and a default port left out. The sign-in
// origin and the control link's URL share these rules and differ only in their texts.

#include <string>
#include <string_view>

namespace zorvane::control_plane {

// The texts one caller reports its refusals with.
struct ServiceUrlWording {
  // Prefix of a parse failure: "{invalid}: {parser's description}".
  std::string_view invalid;
  std::string_view needs_https;
  std::string_view has_credentials;
};

inline constexpr ServiceUrlWording kControlUrlWording{"invalid control URL",
                                                      "control URL must use HTTPS (HTTP is allowed only for localhost)",
                                                      "control URL cannot contain credentials"};

inline constexpr ServiceUrlWording kOriginWording{"invalid Zorvane origin",
                                                  "Zorvane origin must use HTTPS (HTTP is allowed only for localhost)",
                                                  "Zorvane origin cannot contain credentials"};

// Checks and normalises, in this order: parse, scheme, credentials. An empty path serialises as
// "/" ("https://host/"). Throws util::Error with the wording's texts.
std::string normalize_service_url(std::string_view text, const ServiceUrlWording& wording);

// normalize_service_url without any trailing "/" ("https://host", "https://host/base").
std::string normalize_service_origin(std::string_view text, const ServiceUrlWording& wording);

// One path segment: ASCII letters, digits and "-" "_" "~" "." stay, every other byte becomes
// %XX (upper-case hex), and a segment that is "." or ".." has its dots encoded too, so no id can
// add, leave or climb out of a segment. The empty text stays empty.
std::string encode_path_segment(std::string_view segment);

}  // namespace zorvane::control_plane
