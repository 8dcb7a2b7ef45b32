/*
 * Checks, table by table, how a configured bind host becomes the URL child processes use, the URL
 * shown to the user and the loopback flag. It then checks how the control base URL is chosen
 * between an environment value and a built-in default, and the exact JSON body of an API error
 * response.
 */
#include "app/route/api_error.hpp"
#include "app/urls.hpp"

#include <gtest/gtest.h>

namespace zorvane::app {
namespace {

TEST(AppUrls, MapTheConfiguredHostForChildrenAndForTheUser) {
  struct Case {
    const char* host;
    const char* server;
    const char* display;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:4401", "http://localhost:4401", true},
      {"0.0.0.0", "http://127.0.0.1:4401", "http://localhost:4401", false},
      {"localhost", "http://localhost:4401", "http://localhost:4401", true},
      {"::1", "http://[::1]:4401", "http://[::1]:4401", true},
      {"[::1]", "http://[::1]:4401", "http://[::1]:4401", true},
      {"::", "http://[::1]:4401", "http://[::1]:4401", false},
      {"[::]", "http://[::1]:4401", "http://[::1]:4401", false},
      {"127.0.0.2", "http://127.0.0.2:4401", "http://127.0.0.2:4401", false},
      {"fe80::1", "http://[fe80::1]:4401", "http://[fe80::1]:4401", false},
      {"devbox", "http://devbox:4401", "http://devbox:4401", false},
      {"LOCALHOST", "http://LOCALHOST:4401", "http://LOCALHOST:4401", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_url(c.host, 4401), c.server) << c.host;
    EXPECT_EQ(display_url(c.host, 4401), c.display) << c.host;
    EXPECT_EQ(is_loopback_bind_host(c.host), c.loopback) << c.host;
  }
}

TEST(AppUrls, TakesTheControlUrlFromTheEnvironmentEvenEmpty) {
  EXPECT_EQ(control_base_url(nullptr, "https://built.in/"), "https://built.in");
  EXPECT_EQ(control_base_url("http://127.0.0.1:9//", "https://built.in"), "http://127.0.0.1:9");
  EXPECT_EQ(control_base_url("", "https://built.in"), "");
}

TEST(ApiError, WritesTheMessageUnchangedInOneCompactShape) {
  struct Case {
    http::Status status;
    const char* message;
    const char* body;
  } cases[] = {
      {http::Status::not_found, "agent session not attached", R"({"error":"agent session not attached"})"},
      {http::Status::bad_gateway, "say \"hi\"\n\x01", R"({"error":"say \"hi\"\n\u0001"})"},
      {http::Status::forbidden, "", R"({"error":""})"},
      {http::Status::conflict, "  spaced  ", R"({"error":"  spaced  "})"},
  };
  for (const Case& c : cases) {
    http::Response response = route::api_error(c.status, c.message);
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(response.body(), c.body);
  }
}

}  // namespace
}  // namespace zorvane::app
