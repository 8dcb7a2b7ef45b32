/*
 * Reads a browser's JSON control messages into typed values, and turns heartbeat nonces into
 * daemon request ids and back. A message that fails any check yields nothing rather than an error.
 */
#include "app/daemon_link/browser_controls.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace zorvane::app::daemon_link::browser_controls {

namespace {

constexpr std::string_view kHeartbeatPrefix = "browser-heartbeat:";

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name, std::uint64_t max) {
  auto found = object.find(name);
  // Only a non-negative integer passes; a negative number, a float or a string gives nothing, and
  // so does a value above `max`, e.g. rows 70000.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const std::uint64_t value = found->get<std::uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Control> read_control(const std::string& text) {
  // Parsed without exceptions: invalid JSON comes back as a discarded value, which is not an
  // object and so ends in nothing.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  if (name == "resize") {
    auto rows = unsigned_member(value, "rows", kU16);
    auto cols = unsigned_member(value, "cols", kU16);
    // Both sizes are required; either one missing or out of range rejects the whole resize.
    if (!rows || !cols) return std::nullopt;
    return Resize{static_cast<std::uint16_t>(*rows), static_cast<std::uint16_t>(*cols)};
  }
  if (name == "ack") {
    auto sequence = unsigned_member(value, "sequence", kU64);
    if (!sequence) return std::nullopt;
    return Ack{*sequence};
  }
  if (name == "heartbeat") {
    auto nonce = unsigned_member(value, "nonce", kU64);
    if (!nonce) return std::nullopt;
    return Heartbeat{*nonce};
  }
  if (name == "detach") return Detach{};
  return std::nullopt;
}

std::string heartbeat_request_id(std::uint64_t nonce) { return std::string(kHeartbeatPrefix) + std::to_string(nonce); }

std::optional<std::uint64_t> browser_heartbeat_nonce(std::string_view request_id) {
  if (!request_id.starts_with(kHeartbeatPrefix)) return std::nullopt;
  std::string_view digits = request_id.substr(kHeartbeatPrefix.size());
  // One "+" is accepted; "browser-heartbeat:+" leaves no digits and gives nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit passes 2^64 - 1: 1844674407370955161 followed by 5 gives the
    // maximum, followed by 6 gives nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zorvane::app::daemon_link::browser_controls
