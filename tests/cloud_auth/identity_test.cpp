/*
 * Unit tests for the plain helpers behind sign-in, with no network or runtime involved. They cover
 * form-encoding request bodies, picking a message from a provider error, rounding the device
 * authorization's seconds and building the prompt from them, and turning a token answer into a
 * stored session with its required fields checked.
 */
#include "cloud_auth/identity.hpp"
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane::cloud_auth {
namespace {

using test::expect_error;

// Letters, digits and -._~ pass through unchanged. A space becomes +, and every other byte becomes
// uppercase %XX, so é's two UTF-8 bytes come out as %C3%A9. `form` joins name=value pairs with &
// in the order given.
TEST(FormEncoding, KeepsUnreservedBytesAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "a+b%26c"},
      {"é", "%C3%A9"},
      {"-._~", "-._~"},
      {"urn:ietf:params:oauth:grant-type:device_code", "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"},
      {"+/=%", "%2B%2F%3D%25"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(form_component(text), encoded) << text;
  EXPECT_EQ(form({}), "");
  EXPECT_EQ(form({{"client_id", "c 1"}, {"grant_type", "refresh_token"}}), "client_id=c+1&grant_type=refresh_token");
}

// A description that is present decides the result: if it is non-blank it is returned untrimmed,
// and if it is blank the generic "<context>: <code>" is used without falling back to the message.
// With no description, a non-empty message is used, otherwise the generic text.
TEST(WorkosErrorMessage, PrefersANonBlankDescriptionThenTheMessage) {
  struct Case {
    WorkosError error;
    std::string text;
  };
  const Case cases[] = {
      {{"bad", " described ", "message"}, " described "},   {{"bad", std::nullopt, "the message"}, "the message"},
      {{"bad", "  ", "the message"}, "failed to act: bad"}, {{"bad", std::nullopt, std::nullopt}, "failed to act: bad"},
      {{"bad", std::nullopt, ""}, "failed to act: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.safe_message("failed to act"), c.text);
}

// `whole_seconds` rounds up with a floor of 1, so 0, -3 and 0.4 all give 1, and 2.5 gives 3.
// Values too large for uint64 saturate at its maximum.
TEST(DeviceAuthorizationPrompt, RoundsSecondsUpWithAFloorOfOne) {
  const std::pair<double, std::uint64_t> seconds[] = {
      {0, 1}, {-3, 1}, {0.4, 1}, {1, 1}, {2.5, 3}, {600, 600}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [in, out] : seconds) EXPECT_EQ(whole_seconds(in), out) << in;

  // `expires_in` 0 becomes 1. With no interval, the pending authorization gets 5, and with no
  // complete URI, the plain verification URI is used for both.
  auto [prompt, pending] = prompt_for(
      json::decode<DeviceAuthorization>(R"({"device_code":"d","user_code":"U-1","verification_uri":"https://v",
        "expires_in":0})"));
  EXPECT_EQ(prompt, (AuthorizationPrompt{"U-1", "https://v", "https://v", 1}));
  EXPECT_EQ(pending, (PendingAuthorization{"d", 1, 5}));
  EXPECT_EQ(
      json::to_compact(prompt),
      R"({"user_code":"U-1","verification_uri":"https://v","verification_uri_complete":"https://v","expires_in_seconds":1})");

  // A fractional interval rounds up: 2.5 becomes 3.
  auto [full, timed] = prompt_for(json::decode<DeviceAuthorization>(
      R"({"device_code":"d","user_code":"U","verification_uri":"https://v","verification_uri_complete":"https://v?c=U",
        "expires_in":300,"interval":2.5})"));
  EXPECT_EQ(full.verification_uri_complete, "https://v?c=U");
  EXPECT_EQ(timed.interval_seconds, 3u);
  EXPECT_EQ(timed.expires_in_seconds, 300u);
}

// Both a repeated key and a missing `expires_in` make decoding fail, rather than one value
// silently winning or a default being filled in.
TEST(DeviceAuthorizationPrompt, DuplicateOrMissingKeysMakeTheAnswerUndecodable) {
  EXPECT_THROW(json::decode<DeviceAuthorization>(
                   R"({"device_code":"d","device_code":"e","user_code":"U","verification_uri":"v","expires_in":1})"),
               json::DecodeError);
  EXPECT_THROW(json::decode<DeviceAuthorization>(R"({"device_code":"d","user_code":"U","verification_uri":"v"})"),
               json::DecodeError);
}

// Builds a token answer with no organization, for the cases that only vary the user.
TokenResponse tokens(std::string access, std::string refresh, WorkosUser user) {
  return TokenResponse{std::move(access), std::move(refresh), std::move(user), std::nullopt};
}

// The full-name field is used when it is non-blank after trimming. Otherwise the trimmed first and
// last names are joined with a space, with blank parts dropped. If everything is blank, there is
// no name.
TEST(SessionFromTokens, BuildsNamesTrimsIdentityKeepsTokens) {
  struct Case {
    WorkosUser user;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"u", "e", "  Ada  ", "x", "y", std::nullopt}, "Ada"},
      {{"u", "e", " ", "  Ada  ", std::nullopt, std::nullopt}, "Ada"},
      {{"u", "e", std::nullopt, "Ada", "Lovelace", std::nullopt}, "Ada Lovelace"},
      {{"u", "e", std::nullopt, " ", "Lovelace", std::nullopt}, "Lovelace"},
      {{"u", "e", " ", " ", " ", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_from_tokens("o", "c", tokens("a", "r", c.user)).user_name, c.name);
  }
  // The tokens are kept exactly as given, even " " and " r ". The ID, email and picture are
  // trimmed, and the organization is copied over.
  TokenResponse answer = tokens(" ", " r ", {" user ", " e@x ", std::nullopt, std::nullopt, std::nullopt, " pic "});
  answer.organization_id = "org";
  const HumanSession session = session_from_tokens("https://o", "client", answer);
  EXPECT_EQ(session, (HumanSession{"https://o", "client", " ", " r ", "user", "e@x", std::nullopt, "pic", "org"}));
}

// The credential check is only for emptiness, which is why " " passed as an access token above.
// The ID must be non-blank after trimming. `required` also trims tabs, so " \t" is refused.
TEST(SessionFromTokens, RefusesEmptyCredentialsAndBlankIdentity) {
  const WorkosUser user{"u", "e", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(expect_error<util::Error>([&] { session_from_tokens("o", "c", tokens("", "r", user)); }),
            "WorkOS returned an empty session credential");
  EXPECT_EQ(expect_error<util::Error>([&] { session_from_tokens("o", "c", tokens("a", "", user)); }),
            "WorkOS returned an empty session credential");
  WorkosUser blank_id = user;
  blank_id.id = " ";
  EXPECT_EQ(expect_error<util::Error>([&] { session_from_tokens("o", "c", tokens("a", "r", blank_id)); }),
            "WorkOS user ID is required");
  WorkosUser blank_email = user;
  blank_email.email = "";
  EXPECT_EQ(expect_error<util::Error>([&] { session_from_tokens("o", "c", tokens("a", "r", blank_email)); }),
            "WorkOS user email is required");
  EXPECT_EQ(expect_error<util::Error>([] { required(" \t", "WorkOS client ID"); }), "WorkOS client ID is required");
}

}  // namespace
}  // namespace zorvane::cloud_auth
