/*
 * Tests the proxy's request and response helpers by example. normalize_request_path resolves dot
 * segments and decodes unreserved escapes, so the policy checks the same path the world is asked
 * for. path_needs_route separates free paths from guarded ones, and constant_time_equal compares
 * tokens. parse_http_url splits a base or absolute URL, and decode_chunked_body decodes chunked
 * transfer coding. write_json_response writes a whole JSON error answer to a socket and returns
 * any write error as text.
 */
#include "proxy/request.hpp"
#include "proxy/response.hpp"
#include "proxy/upstream.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <string>

namespace zorvane::proxy {
namespace {

TEST(RequestPath, IsNormalisedSoThatWhatThePolicySeesIsWhatTheWorldServes) {
  struct Case {
    std::string path;
    std::optional<std::string> plain;
  };
  // "%2e" is decoded before dot segments are resolved, so "%2e%2e" climbs like "..". An encoded
  // slash or backslash beside ".." is refused outright. Climbing above the root and control bytes
  // are also refused. Empty and "." segments vanish.
  const Case cases[] = {
      {"/chat", "/chat"},
      {"/api/state?x=1", "/api/state?x=1"},
      {"/assets/../api/admin", "/api/admin"},
      {"/static/%2e%2e/api/admin", "/api/admin"},
      {"/static/%2E%2E/api/admin", "/api/admin"},
      {"/assets/..%2fapi/admin", std::nullopt},
      {"/assets/..%2Fapi/admin", std::nullopt},
      {"/assets/..%5capi/admin", std::nullopt},
      {"/assets/..\\api/admin", std::nullopt},
      // A "%" starting no escape is refused: decoding the escape after it would make a new one.
      {"/assets/%%32e%%32e/api/admin", std::nullopt},
      {"/assets/%", std::nullopt},
      {"/assets/%4", std::nullopt},
      {"/assets/%zz", std::nullopt},
      {"/assets/\x01x", std::nullopt},
      {"/assets/\x7fx", std::nullopt},
      {"/..", std::nullopt},
      {"/assets/../../api", std::nullopt},
      {"//chat", "/chat"},
      {"/assets//./x", "/assets/x"},
      {"/assets/%7euser/%41", "/assets/~user/A"},
      // Escapes of reserved characters stay as they are, and the query is never touched.
      {"/assets/a%20b?q=/../x%2f", "/assets/a%20b?q=/../x%2f"},
      {"/assets/%25", "/assets/%25"},
      {"/static/", "/static/"},
      {"/static/.", "/static/"},
      {"/assets/x/..", "/assets/"},
      {"/api/state/", "/api/state/"},
      {"/", "/"},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_request_path(c.path), c.plain) << c.path;
}

TEST(RequestPath, NeedsARouteUnlessItIsFree) {
  // Free paths are an exact list plus anything under "/assets/" or "/static/". A trailing slash, a
  // missing leading slash, a change of letter case, or a longer word such as "/apiary" each make a
  // path guarded.
  for (const char* free : {"/chat", "/input", "/api.md", "/observe", "/skill.md", "/observe/image", "/chat/messages",
                           "/assets/", "/assets/app.js", "/static/", "/static/x/y.css"}) {
    EXPECT_FALSE(path_needs_route(free)) << free;
  }
  for (const char* guarded : {"/", "", "chat", "/chat/", "/observe/image/", "/api", "/api/", "/api/state", "/replay",
                              "/replay/x", "/sessions", "/sessions/1", "/assets", "/static", "/Chat", "/apiary"}) {
    EXPECT_TRUE(path_needs_route(guarded)) << guarded;
  }
}

TEST(RequestPath, TokensCompareWholeAndExact) {
  EXPECT_TRUE(constant_time_equal("tok-1", "tok-1"));
  EXPECT_TRUE(constant_time_equal("", ""));
  // A prefix, an extension, a case change or one differing character all compare unequal. The
  // comparison covers whole values, not a common prefix.
  for (const char* other : {"", "tok-", "tok-12", "TOK-1", "tok-2", "xok-1"}) {
    EXPECT_FALSE(constant_time_equal(other, "tok-1")) << other;
  }
}

TEST(HttpUrl, ParsesTheWorldsBaseAndAbsoluteTargets) {
  struct Case {
    std::string text;
    std::optional<ParsedUrl> url;
  };
  // The default port follows the scheme case-sensitively, so "HTTPS" gets 80, not 443. User info
  // is dropped, and base_path is the path without its trailing slash or query. A port outside
  // 65535, an empty port or a non-digit port is refused, and so is an empty host or a missing
  // scheme.
  const Case cases[] = {
      {"http://127.0.0.1:8123", ParsedUrl{"http", "127.0.0.1", "", "/", 8123}},
      {"http://Host/x/?q=1", ParsedUrl{"http", "Host", "/x", "/x/?q=1", 80}},
      {"http://user:pw@Host/x/?q=1", ParsedUrl{"http", "Host", "/x", "/x/?q=1", 80}},
      {"https://h", ParsedUrl{"https", "h", "", "/", 443}},
      {"HTTPS://h", ParsedUrl{"HTTPS", "h", "", "/", 80}},
      {"http://h:+81/", ParsedUrl{"http", "h", "", "/", 81}},
      {"http://127.0.0.1:8123/base/", ParsedUrl{"http", "127.0.0.1", "/base", "/base/", 8123}},
      {"http://h:99999/", std::nullopt},
      {"http://h:/", std::nullopt},
      {"http://h:-1/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"127.0.0.1:9", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ParsedUrl> url = parse_http_url(c.text);
    ASSERT_EQ(url.has_value(), c.url.has_value()) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.url->scheme) << c.text;
    EXPECT_EQ(url->host, c.url->host) << c.text;
    EXPECT_EQ(url->base_path, c.url->base_path) << c.text;
    EXPECT_EQ(url->path, c.url->path) << c.text;
    EXPECT_EQ(url->port, c.url->port) << c.text;
  }
}

TEST(ChunkedBody, DecodesUpToTheZeroChunkAndRefusesWhatIsBroken) {
  // Extensions after ';' are ignored. Sizes are hex, so "A " is 10 bytes despite the trailing
  // space. Trailer lines after the zero chunk are skipped.
  EXPECT_EQ(decode_chunked_body("4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"), "Wikipedia");
  EXPECT_EQ(decode_chunked_body("4;ext=1\r\nWiki\r\nA \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n"), "Wiki0123456789");
  struct Case {
    std::string body;
    std::string error;
  };
  // "10000000000000000" is 2^64 and overflows, so its size is invalid. "ffffffffffffffff" fits but
  // is refused as too large. Data not followed by CRLF counts as truncated.
  const Case cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n", "chunked upstream response is truncated"},
      {"", "chunked upstream response is truncated"},
      {"4\r\nWik", "chunked upstream response is truncated"},
      {"4\r\nWikiXX0\r\n\r\n", "chunked upstream response is truncated"},
      {"4", "chunked upstream response is truncated"},
      {"g\r\nx\r\n0\r\n\r\n", "chunked upstream response has an invalid chunk size"},
      {"-1\r\nx\r\n0\r\n\r\n", "chunked upstream response has an invalid chunk size"},
      {"\r\nx\r\n0\r\n\r\n", "chunked upstream response has an invalid chunk size"},
      {"10000000000000000\r\nx\r\n", "chunked upstream response has an invalid chunk size"},
      {"ffffffffffffffff\r\nx\r\n", "chunked upstream response is too large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::expect_error<util::Error>([&] { decode_chunked_body(c.body); }), c.error) << c.body;
  }
}

// Closing our end lets read_to_end see end of file on theirs. The returned bytes are exactly what
// the write produced.
std::string answer_bytes(std::uint16_t status, std::string_view message, bool head) {
  auto [ours, theirs] = test::socket_pair();
  EXPECT_EQ(write_json_response(ours.get(), status, message, head), std::nullopt);
  ours.reset();
  return util::read_to_end(theirs.get());
}

TEST(JsonAnswer, IsOneCompactObjectWithItsReasonAndLength) {
  // Content-Length 34 is the 33-character object plus its trailing newline.
  EXPECT_EQ(answer_bytes(405, "Method is not allowed", false),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
            "Connection: close\r\n\r\n{\"error\":\"Method is not allowed\"}\n");
  EXPECT_EQ(answer_bytes(404, "a \"b\"\\\n\x01 é", false),
            "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n{\"error\":\"a \\\"b\\\"\\\\\\n\\u0001 é\"}\n");
  // For a HEAD answer the headers give the length the body would have, 45, but no body follows.
  EXPECT_EQ(answer_bytes(503, "World session token is not ready", true),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 45\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(answer_bytes(401, "x", false).substr(0, 26), "HTTP/1.1 401 Unauthorized\r");
}

TEST(JsonAnswer, ReportsAWriteToAClosedPeerWithoutASignal) {
  auto [ours, theirs] = test::socket_pair();
  theirs.reset();
  // The peer is already closed, so the write fails. The error comes back as text starting "Broken
  // pipe" instead of a signal ending the test process.
  const std::optional<std::string> error = write_json_response(ours.get(), 400, "x", false);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("Broken pipe", 0), 0u) << *error;
}

}  // namespace
}  // namespace zorvane::proxy
