/*
 * Unit tests for the forwarding helpers. They cover which header names count as hop-by-hop and how
 * a request's WebSocket subprotocol list and Upgrade header are read. They also cover how a child
 * path is encoded before it goes into a request line, and the JSON body of an error answer.
 */
#include "app/forwarding/forward.hpp"
#include "app/route/api_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::app::forwarding {
namespace {

// Builds a request with one header set, so each check depends only on that value.
http::Request with(http::beast_http::field name, const std::string& value) {
  http::Request request;
  request.set(name, value);
  return request;
}

TEST(Proxy, HopByHopNamesAreTheFixedListInAnyCase) {
  // The names are written in mixed case, so a match must ignore case.
  for (const char* name : {"TE", "Upgrade", "trailers", "Connection", "keep-alive", "Transfer-Encoding",
                           "sec-websocket-key", "Proxy-Authenticate", "proxy-authorization", "Sec-WebSocket-Accept",
                           "sec-websocket-version", "sec-websocket-extensions"}) {
    EXPECT_TRUE(is_hop_by_hop_str(name)) << name;
  }
  // Sec-WebSocket-Protocol stays forwardable although other Sec-WebSocket-* names are hop-by-hop,
  // and "X-Te" shows that containing a listed name is not enough.
  for (const char* name : {"Sec-WebSocket-Protocol", "Host", "Content-Type", "X-Te", "Cookie"}) {
    EXPECT_FALSE(is_hop_by_hop_str(name)) << name;
  }
}

TEST(Proxy, SubprotocolsAreTrimmedNonEmptyNamesOfVisibleText) {
  using field = http::beast_http::field;
  EXPECT_EQ(selected_ws_protocols(with(field::sec_websocket_protocol, "a, b")), (std::vector<std::string>{"a", "b"}));
  // Spaces and tabs around names are trimmed, and the empty items left by doubled or trailing
  // commas are dropped.
  EXPECT_EQ(selected_ws_protocols(with(field::sec_websocket_protocol, " a ,, \tb,")),
            (std::vector<std::string>{"a", "b"}));
  // One name that is not visible text empties the whole result, rather than only that name being
  // dropped.
  EXPECT_TRUE(selected_ws_protocols(with(field::sec_websocket_protocol, "a, \x80")).empty());
  EXPECT_TRUE(selected_ws_protocols(http::Request()).empty());
}

TEST(Proxy, AnUpgradeIsExactlyWebsocketInAnyCase) {
  using field = http::beast_http::field;
  EXPECT_TRUE(is_websocket_upgrade(with(field::upgrade, "WebSocket")));
  // A token list is refused even when it contains websocket; the header must hold that single
  // token.
  EXPECT_FALSE(is_websocket_upgrade(with(field::upgrade, "websocket, h2c")));
  EXPECT_FALSE(is_websocket_upgrade(with(field::upgrade, "h2c")));
  EXPECT_FALSE(is_websocket_upgrade(http::Request()));
}

TEST(Proxy, TheChildPathIsEncodedAgainSoNothingEntersTheRequestLine) {
  EXPECT_EQ(encode_child_path("replay/view"), "/replay/view");
  EXPECT_EQ(encode_child_path(""), "/");
  // A leading slash in the input is kept, giving a doubled slash rather than a merged one.
  EXPECT_EQ(encode_child_path("/a"), "//a");
  // Space, '?', '#', CR and LF are percent-encoded so none can end the path or start a header
  // line; ':' stays literal.
  EXPECT_EQ(encode_child_path("a b?c#d\r\nHost: x"), "/a%20b%3Fc%23d%0D%0AHost:%20x");
  // An existing escape is encoded again ('%' becomes %25), so the child receives the literal text
  // and not dots.
  EXPECT_EQ(encode_child_path("%2e%2e"), "/%252e%252e");
}

TEST(Proxy, ErrorAnswersAreJson) {
  http::Response answer = route::api_error(http::Status::bad_gateway, "world request failed: \"x\"");
  EXPECT_EQ(answer.result(), http::Status::bad_gateway);
  // Quotes inside the message come out escaped in the JSON string.
  EXPECT_EQ(answer.body(), R"({"error":"world request failed: \"x\""})");
  EXPECT_EQ(answer[http::beast_http::field::content_type], "application/json");
}

}  // namespace
}  // namespace zorvane::app::forwarding
