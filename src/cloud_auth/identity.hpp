#pragma once

// The identity provider's answers in the device-authorization sign-in, what the person is shown,
// and the rules that turn answers into a session or a message. No input/output here.

#include "cloud_auth/session.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::cloud_auth {

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  double expires_in = 0;
  std::optional<double> interval;
  bool operator==(const DeviceAuthorization&) const = default;
  ZORVANE_RECORD(DeviceAuthorization, ZORVANE_FIELD(device_code), ZORVANE_FIELD(user_code),
                 ZORVANE_FIELD(verification_uri), ZORVANE_FIELD(verification_uri_complete), ZORVANE_FIELD(expires_in),
                 ZORVANE_FIELD(interval))
};

struct WorkosUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> profile_picture_url;
  bool operator==(const WorkosUser&) const = default;
  ZORVANE_RECORD(WorkosUser, ZORVANE_FIELD(id), ZORVANE_FIELD(email), ZORVANE_FIELD(name), ZORVANE_FIELD(first_name),
                 ZORVANE_FIELD(last_name), ZORVANE_FIELD(profile_picture_url))
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  WorkosUser user;
  std::optional<std::string> organization_id;
  bool operator==(const TokenResponse&) const = default;
  ZORVANE_RECORD(TokenResponse, ZORVANE_FIELD(access_token), ZORVANE_FIELD(refresh_token), ZORVANE_FIELD(user),
                 ZORVANE_FIELD(organization_id))
};

struct WorkosError {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> message;
  bool operator==(const WorkosError&) const = default;
  ZORVANE_RECORD(WorkosError, ZORVANE_FIELD(error), ZORVANE_FIELD(error_description), ZORVANE_FIELD(message))

  // The description when present (the message is then not looked at), else the message; used
  // untrimmed when not blank, otherwise "{fallback}: {error}".
  std::string safe_message(std::string_view fallback) const;
};

// What the person must see and confirm. Written compact with these four keys in this order.
struct AuthorizationPrompt {
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in_seconds = 0;
  bool operator==(const AuthorizationPrompt&) const = default;
  ZORVANE_RECORD(AuthorizationPrompt, ZORVANE_FIELD(user_code), ZORVANE_FIELD(verification_uri),
                 ZORVANE_FIELD(verification_uri_complete), ZORVANE_FIELD(expires_in_seconds))
};

struct PendingAuthorization {
  std::string device_code;
  std::uint64_t expires_in_seconds = 0;
  std::uint64_t interval_seconds = 0;
  bool operator==(const PendingAuthorization&) const = default;
};

inline constexpr std::uint64_t kDefaultPollInterval = 5;

// A provider's number of seconds as a whole count: the ceiling of max(x, 1), saturating.
std::uint64_t whole_seconds(double seconds);

// The prompt and pending authorization of a device authorization.
std::pair<AuthorizationPrompt, PendingAuthorization> prompt_for(DeviceAuthorization authorization);

// The trimmed text. Throws util::Error "{label} is required" when it is blank.
std::string required(std::string_view text, std::string_view label);
// The trimmed text, nothing when absent or blank.
std::optional<std::string> nonempty(const std::optional<std::string>& text);

// The session of a token answer. Throws util::Error "WorkOS returned an empty session
// credential" (an empty token; white space counts), "WorkOS user ID is required",
// "WorkOS user email is required".
HumanSession session_from_tokens(std::string origin, std::string client_id, TokenResponse tokens);

// application/x-www-form-urlencoded: letters, digits and - . _ ~ stay, a space becomes "+",
// every other byte "%XX" (upper case).
std::string form_component(std::string_view text);
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// The hosted-service origin checked and normalised (no trailing "/"). Throws util::Error
// "invalid Zorvane origin: {}", "Zorvane origin must use HTTPS (HTTP is allowed only for
// localhost)" or "Zorvane origin cannot contain credentials".
std::string normalize_origin(std::string_view origin);

}  // namespace zorvane::cloud_auth
