// What a browser sends as text on a terminal's socket. A control the bridge accepts, written again
// as the page writes it, reads back as the same control; text that is not JSON, or whose members
// are out of range, is never a control. A heartbeat's nonce comes back from the daemon's answer
// exactly as it went out, and no other request id reads as a heartbeat's.

#include "app/daemon_link/browser_controls.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace controls = zorvane::app::daemon_link::browser_controls;

// The control as the page writes it.
std::string page_text(const controls::Control& control) {
  if (const auto* resize = std::get_if<controls::Resize>(&control)) {
    return nlohmann::json{{"type", "resize"}, {"rows", resize->rows}, {"cols", resize->cols}}.dump();
  }
  if (const auto* ack = std::get_if<controls::Ack>(&control)) {
    return nlohmann::json{{"type", "ack"}, {"sequence", ack->sequence}}.dump();
  }
  if (const auto* heartbeat = std::get_if<controls::Heartbeat>(&control)) {
    return nlohmann::json{{"type", "heartbeat"}, {"nonce", heartbeat->nonce}}.dump();
  }
  return R"({"type":"detach"})";
}

void check_control(const std::string& text) {
  const std::optional<controls::Control> control = controls::read_control(text);
  if (!control) return;
  // Only a JSON object naming its type is a control.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || !value.contains("type")) std::abort();
  const std::optional<controls::Control> again = controls::read_control(page_text(*control));
  if (!again || !(*again == *control)) std::abort();
  if (const auto* heartbeat = std::get_if<controls::Heartbeat>(&*control)) {
    if (controls::browser_heartbeat_nonce(controls::heartbeat_request_id(heartbeat->nonce)) != heartbeat->nonce) {
      std::abort();
    }
  }
}

void check_request_id(std::string_view id) {
  const std::optional<std::uint64_t> nonce = controls::browser_heartbeat_nonce(id);
  if (!nonce) return;
  // The id is the prefix, an optional "+", and the nonce's digits (leading zeros allowed).
  const std::string written = controls::heartbeat_request_id(*nonce);
  constexpr std::string_view kPrefix = "browser-heartbeat:";
  if (!id.starts_with(kPrefix) || !written.starts_with(kPrefix)) std::abort();
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits != std::string_view(written).substr(kPrefix.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_control(text);
  check_request_id(text);
  return 0;
}
