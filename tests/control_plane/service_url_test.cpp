/*
 * normalize_service_url and normalize_service_origin turn a configured address into a canonical
 * form, and encode_path_segment escapes one path segment. Each normaliser takes a wording value
 * whose noun appears in its error texts. Every table case runs both normalisers on the same input:
 * the URL form keeps a root "/" path, and the origin form drops it. Refusals are checked by their
 * full text, including which check wins when two of them apply.
 */
#include "control_plane/service_url.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::control_plane {
namespace {

using zorvane::test::expect_error;

// One input with the expected result of each normaliser, so the two forms are compared side by
// side.
struct UrlCase {
  std::string input;
  std::string url;     // normalize_service_url
  std::string origin;  // normalize_service_origin
};

// Scheme and host are lower-cased, and a default port is dropped (443 for https, 80 for http).
// Query, fragment and trailing slashes go, an IPv6 host is written in compressed form, and an
// empty userinfo and surrounding whitespace are removed.
TEST(ServiceUrl, NormalisesSchemeHostPortPathQueryAndFragment) {
  const UrlCase cases[] = {
      {"HTTPS://Example.COM:443/a/b//?q=1#frag", "https://example.com/a/b", "https://example.com/a/b"},
      {"https://example.com", "https://example.com/", "https://example.com"},
      {"https://example.com/", "https://example.com/", "https://example.com"},
      {"https://example.com///", "https://example.com/", "https://example.com"},
      {"https://example.com:8443/base/", "https://example.com:8443/base", "https://example.com:8443/base"},
      {"http://localhost:8080", "http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST", "http://localhost/", "http://localhost"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x", "http://127.0.0.1/x"},
      {"http://[::1]:9/", "http://[::1]:9/", "http://[::1]:9"},
      {"http://[0:0::1]/", "http://[::1]/", "http://[::1]"},
      {"https://@example.com/", "https://example.com/", "https://example.com"},
      {"  https://example.com/\n ", "https://example.com/", "https://example.com"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(normalize_service_url(c.input, kControlUrlWording), c.url) << c.input;
    EXPECT_EQ(normalize_service_origin(c.input, kOriginWording), c.origin) << c.input;
  }
}

TEST(ServiceUrl, RefusesWithTheCallersTextsSchemeBeforeCredentials) {
  const std::string https = "control URL must use HTTPS (HTTP is allowed only for localhost)";
  const std::string credentials = "control URL cannot contain credentials";
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com", https},
      {"http://127.0.0.2", https},
      {"ftp://localhost", https},
      {"ws://localhost", https},
      {"http://user@example.com", https},
      {"https://user@example.com", credentials},
      {"https://user:pw@example.com", credentials},
      {"https://:pw@example.com", credentials},
      {"http://user@localhost", credentials},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(expect_error<util::Error>([&] { normalize_service_url(input, kControlUrlWording); }), text) << input;
  }
  // kOriginWording changes the noun in the text, not the rule.
  EXPECT_EQ(expect_error<util::Error>([] { normalize_service_origin("http://example.com", kOriginWording); }),
            "Zorvane origin must use HTTPS (HTTP is allowed only for localhost)");
  EXPECT_EQ(expect_error<util::Error>([] { normalize_service_origin("https://a:b@example.com", kOriginWording); }),
            "Zorvane origin cannot contain credentials");
}

TEST(ServiceUrl, TextsThatAreNoAbsoluteUrlGiveTheParserPrefix) {
  // Only the prefix is fixed here; the rest of each text comes from the URL parser.
  for (const std::string input : {"", "example.com", "/relative", "https://", "https://exa mple.com"}) {
    const std::string control = expect_error<util::Error>([&] { normalize_service_url(input, kControlUrlWording); });
    EXPECT_TRUE(control.starts_with("invalid control URL: ")) << input << " -> " << control;
    const std::string origin = expect_error<util::Error>([&] { normalize_service_origin(input, kOriginWording); });
    EXPECT_TRUE(origin.starts_with("invalid Zorvane origin: ")) << input << " -> " << origin;
  }
}

// Unreserved characters stay as they are, while /, ?, #, space and each UTF-8 byte are
// percent-encoded. A segment of only one or two dots is encoded too, so it cannot act as a
// relative step, but three dots stay.
TEST(ServiceUrl, PathSegmentsCannotLeaveTheirPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"0b8f6c1e-2d3a-4c5b-8e9f-0a1b2c3d4e5f", "0b8f6c1e-2d3a-4c5b-8e9f-0a1b2c3d4e5f"},
      {"a.b_c~d", "a.b_c~d"},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"é ", "%C3%A9%20"},
      {"", ""},
  };
  for (const auto& [segment, encoded] : cases) EXPECT_EQ(encode_path_segment(segment), encoded) << segment;
}

}  // namespace
}  // namespace zorvane::control_plane
