/*
 * Pure helpers for the sign-in: they turn the provider's device authorization into the prompt and
 * the pending state, turn a token answer into a HumanSession, trim or require text fields,
 * form-encode request bodies and normalise the service origin. Failures are util::Error texts
 * meant for the person.
 */
#include "cloud_auth/identity.hpp"

#include "control_plane/service_url.hpp"
#include "util/error.hpp"
#include "util/percent_encode.hpp"
#include "util/whitespace.hpp"

#include <cmath>
#include <limits>

namespace zorvane::cloud_auth {

std::string WorkosError::safe_message(std::string_view fallback) const {
  // When error_description is present it alone is the candidate and message is not consulted; with
  // neither, the text is the fallback plus the error code.
  const std::optional<std::string>& candidate = error_description ? error_description : message;
  if (candidate && !util::is_blank(*candidate)) return *candidate;
  return std::string(fallback) + ": " + error;
}

std::uint64_t whole_seconds(double seconds) {
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Anything below 1 s, and NaN, which fails every comparison, becomes 1.
  if (!(seconds >= 1)) return 1;  // also NaN
  // Rounds up, so 2.1 s gives 3; values at or beyond the 64-bit limit saturate instead of
  // overflowing the cast.
  const double whole = std::ceil(seconds);
  if (whole >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(whole);
}

std::pair<AuthorizationPrompt, PendingAuthorization> prompt_for(DeviceAuthorization authorization) {
  AuthorizationPrompt prompt;
  prompt.user_code = std::move(authorization.user_code);
  // Must read verification_uri before the next line moves it out.
  prompt.verification_uri_complete = authorization.verification_uri_complete.value_or(authorization.verification_uri);
  prompt.verification_uri = std::move(authorization.verification_uri);
  prompt.expires_in_seconds = whole_seconds(authorization.expires_in);
  PendingAuthorization pending;
  pending.device_code = std::move(authorization.device_code);
  // The pending state shares the prompt's rounded expiry, so both see the same deadline.
  pending.expires_in_seconds = prompt.expires_in_seconds;
  // The default interval applies only when the provider sent none; a sent interval of 0 becomes 1
  // s.
  pending.interval_seconds = authorization.interval ? whole_seconds(*authorization.interval) : kDefaultPollInterval;
  return {std::move(prompt), std::move(pending)};
}

std::string required(std::string_view text, std::string_view label) {
  // Unicode whitespace is trimmed and the trimmed text is what is returned, e.g. "  abc " gives
  // "abc".
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw util::Error(std::string(label) + " is required");
  return std::string(trimmed);
}

std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

HumanSession session_from_tokens(std::string origin, std::string client_id, TokenResponse tokens) {
  // Checked before any field is read, so an answer without both tokens never yields a partial
  // session.
  if (tokens.access_token.empty() || tokens.refresh_token.empty()) {
    throw util::Error("WorkOS returned an empty session credential");
  }
  HumanSession session;
  session.user_name = nonempty(tokens.user.name);
  // The full name wins; otherwise "first last" when both are present, else whichever one is
  // present; with neither, the name stays empty.
  if (!session.user_name) {
    std::optional<std::string> first = nonempty(tokens.user.first_name);
    std::optional<std::string> last = nonempty(tokens.user.last_name);
    if (first && last) {
      session.user_name = *first + " " + *last;
    } else if (first || last) {
      session.user_name = first ? first : last;
    }
  }
  // Throws "WorkOS user ID is required" or "WorkOS user email is required" when the field is blank
  // after trimming.
  session.user_id = required(tokens.user.id, "WorkOS user ID");
  session.user_email = required(tokens.user.email, "WorkOS user email");
  session.user_picture_url = nonempty(tokens.user.profile_picture_url);
  session.origin = std::move(origin);
  session.client_id = std::move(client_id);
  session.access_token = std::move(tokens.access_token);
  session.refresh_token = std::move(tokens.refresh_token);
  session.organization_id = std::move(tokens.organization_id);
  return session;
}

std::string form_component(std::string_view text) {
  // Unreserved characters stay as they are, spaces become '+', and every other byte is
  // percent-encoded.
  return util::percent_encode(text, util::kUrlUnreserved, util::BlankAs::Plus);
}

// Pairs are joined with '&' in the given order, e.g. {{"a b","c"},{"d","e"}} gives "a+b=c&d=e"; an
// empty list gives an empty body.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_component(key);
    out += '=';
    out += form_component(value);
  }
  return out;
}

std::string normalize_origin(std::string_view origin) {
  return control_plane::normalize_service_origin(origin, control_plane::kOriginWording);
}

}  // namespace zorvane::cloud_auth
