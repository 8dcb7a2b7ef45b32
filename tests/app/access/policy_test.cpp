/*
 * Tests for the access rules that decide which requests reach the app. is_loopback_name recognises
 * the local machine from a bare host, and parse_authority splits a Host value into host and
 * optional port. browser_origin_allowed compares a browser's Origin with the Host it asked for. A
 * Policy, built from a bind host and a machine name, decides which Host values are admitted and
 * which leftmost label a localhost subdomain carries.
 */
#include "app/access/policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::app::access {
namespace {

TEST(IsLoopbackName, KnowsTheLocalMachineByNameAndAddress) {
  for (const char* name : {"::1", "localhost", "LocalHost", "127.0.0.1", "127.8.9.10"}) {
    EXPECT_TRUE(is_loopback_name(name)) << name;
  }
  for (const char* name :
       {"[::1]", "localhost.", "0.0.0.0", "::", "128.0.0.1", "example.com", "", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_name(name)) << name;
  }
}

// Brackets are stripped from an IPv6 host. A missing port stays nullopt, and port 0 is still a
// port.
TEST(ParseAuthority, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"localhost", "localhost", std::nullopt}, {"localhost:4400", "localhost", 4400}, {"[::1]:4400", "::1", 4400},
      {"[::1]", "::1", std::nullopt},           {"127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    std::optional<Authority> parsed = parse_authority(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  // Refused: an empty host, a colon with no port, 65536 (above uint16), a non-digit port, an
  // unclosed bracket, text after the bracket, a space and a control byte.
  for (const char* text : {"", ":80", "host:", "host:65536", "host:8x", "[::1", "[::1]x", "a b", "h\x7f"}) {
    EXPECT_FALSE(parse_authority(text)) << text;
  }
}

// The Origin must be http with the same host and port as Host, host compared case-insensitively.
// An Origin without a port matches Host port 80. Two names for the same loopback address still
// differ.
TEST(BrowserOriginAllowed, AdmitsOnlyThePageOfTheSameHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://localhost:4400", "localhost:4400", true},
      {"http://LOCALHOST:4400", "localhost:4400", true},
      {"http://[::1]:4400", "[::1]:4400", true},
      {"http://127.0.0.2:4400", "127.0.0.2:4400", true},
      {"http://example.test", "example.test:80", true},
      // Another loopback port runs other code (a world, a preview, a dev server).
      {"http://localhost:5173", "localhost:4400", false},
      {"http://127.0.0.1:4400", "localhost:4400", false},
      {"https://localhost:4400", "localhost:4400", false},
      {"http://evil.example", "localhost:4400", false},
      {"null", "localhost:4400", false},
      {"", "localhost:4400", false},
      {"http://localhost:4400/path", "localhost:4400", false},
      {"http://localhost:4400", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_origin_allowed(c.origin, c.host), c.allowed) << c.origin << " to " << c.host;
  }
}

// Allowed are loopback names, subdomains of localhost, and the bind and machine names in any case,
// each with any valid port.
TEST(Policy, AdmitsHostsThatNameThisMachine) {
  const Policy policy("App.Example", "workstation");
  for (const char* host :
       {"localhost", "localhost:4400", "LOCALHOST:4400", "run-1.localhost:4400", "127.0.0.1:4400", "127.0.0.2",
        "[::1]:4400", "[0:0:0:0:0:0:0:1]", "app.example:4400", "APP.example", "workstation:4400", "a.b.localhost"}) {
    EXPECT_TRUE(policy.host_allowed(host)) << host;
  }
  for (const char* host : {"evil.example", "evil.example:4400", "localhost.evil.example", "xlocalhost", "",
                           "a.127.0.0.1", "workstation.evil", ".localhost", "localhost:99999",
                           // Names under the machine's or the bound name may be anyone's (a machine named "dev").
                           "x.workstation", "attacker.workstation:4400", "abc.app.example", ".workstation",
                           // An address literal other than loopback or the bound one is another machine.
                           "8.8.8.8:4400", "10.1.2.3", "[fe80::1]", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
    EXPECT_FALSE(policy.host_allowed(host)) << host;
  }
}

// The bind host is taken as written, brackets included. [FE80:0::1] matches [fe80::1] though the
// text differs in case and zero groups.
TEST(Policy, TakesABracketedOrLiteralBindHostAsItIs) {
  EXPECT_TRUE(Policy("[::1]", "").host_allowed("[::1]:4400"));
  EXPECT_FALSE(Policy("127.0.0.2", "").host_allowed("x.127.0.0.2"));
  EXPECT_TRUE(Policy("192.168.1.5", "").host_allowed("192.168.1.5:4400"));
  EXPECT_TRUE(Policy("[fe80::1]", "").host_allowed("[FE80:0::1]:4400"));
  EXPECT_FALSE(Policy("192.168.1.5", "").host_allowed("192.168.1.6:4400"));
}

// The label is the leftmost one, kept as written, and only under localhost. Bracketed, blank or
// space-holding names and other domains give none.
TEST(Policy, TakesALabelOnlyFromASubdomainOfLocalhost) {
  const Policy policy("127.0.0.1", "workstation");
  const struct {
    const char* host;
    std::optional<std::string> label;
  } cases[] = {
      {"abc.localhost:4400", "abc"},          {"ABC.localhost", "ABC"},  // as written: the lookup decides what matches
      {"abc.sub.LOCALHOST:4400", "abc"},      {"localhost:4400", std::nullopt},
      {"127.0.0.1:4400", std::nullopt},       {"[::1]:4400", std::nullopt},
      {"[abc.localhost]:4400", std::nullopt}, {".localhost", std::nullopt},
      {"abc.workstation", std::nullopt},      {"abc.evil.example", std::nullopt},
      {"a b.localhost", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.subdomain_label(c.host), c.label) << c.host;
}

}  // namespace
}  // namespace zorvane::app::access
