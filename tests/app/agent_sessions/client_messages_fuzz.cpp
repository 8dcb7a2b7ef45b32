// The messages a browser sends on an agent session's socket. A message the socket accepts, written
// again, reads back as the same message; a refusal is a DecodeError, and its text goes back in an
// error frame that reads as JSON with that message. A ping's pong carries the client's number back
// exactly. The command an accepted message becomes is what the worker reads back from its line: the
// text trimmed and never blank, the browser's ids and choices unchanged.

#include "agent_runtime/session_records.hpp"
#include "app/agent_sessions/socket.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "test_support/fuzz_round_trip.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace json = zorvane::json;
namespace sessions = zorvane::app::agent_sessions;
namespace cc = sessions::client_command;
namespace rc = zorvane::agent_runtime::command;
using zorvane::agent_runtime::RuntimeCommand;

// The command as the worker reads it from the line the link writes.
RuntimeCommand as_worker_reads(const RuntimeCommand& command) {
  const std::string line = json::to_compact(command);
  const RuntimeCommand read = json::decode<RuntimeCommand>(line);
  if (!(read == command)) std::abort();
  return read;
}

void check_command(const sessions::ClientCommand& message) {
  std::variant<std::monostate, RuntimeCommand, std::string> made = sessions::runtime_command(message);
  // Browser messages here are far below the worker's line limit.
  if (std::holds_alternative<std::string>(made)) std::abort();
  if (const auto* send = std::get_if<cc::SendMessage>(&message)) {
    const std::string_view text = zorvane::util::trim_unicode(send->text);
    if (text.empty()) {
      if (!std::holds_alternative<std::monostate>(made)) std::abort();
      return;
    }
    const auto* command = std::get_if<RuntimeCommand>(&made);
    if (command == nullptr) std::abort();
    const auto* sent = std::get_if<rc::SendMessage>(command);
    if (sent == nullptr || sent->text != text) std::abort();
    if (send->message_id ? sent->message_id != *send->message_id : !sent->message_id.starts_with("client-")) {
      std::abort();
    }
    as_worker_reads(*command);
  } else if (const auto* rewind = std::get_if<cc::Rewind>(&message)) {
    const auto* command = std::get_if<RuntimeCommand>(&made);
    if (command == nullptr ||
        !(as_worker_reads(*command) == RuntimeCommand(rc::Rewind{rewind->message_id, rewind->mode})))
      std::abort();
  } else if (const auto* permission = std::get_if<cc::ResolvePermission>(&message)) {
    const auto* command = std::get_if<RuntimeCommand>(&made);
    if (command == nullptr || !(as_worker_reads(*command) ==
                                RuntimeCommand(rc::ResolvePermission{permission->permission_id, permission->allow})))
      std::abort();
  } else if (std::holds_alternative<cc::Interrupt>(message)) {
    const auto* command = std::get_if<RuntimeCommand>(&made);
    if (command == nullptr || !std::holds_alternative<rc::Interrupt>(as_worker_reads(*command))) std::abort();
  } else if (const auto* ping = std::get_if<cc::Ping>(&message)) {
    if (!std::holds_alternative<std::monostate>(made)) std::abort();
    const nlohmann::json pong = nlohmann::json::parse(sessions::pong_frame(ping->client_ms, 1.5));
    if (pong.at("type") != "pong" || pong.at("client_ms").get<double>() != ping->client_ms) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decode = [](std::string_view body) { return json::decode<sessions::ClientCommand>(body); };
  std::optional<sessions::ClientCommand> message;
  try {
    message = zorvane::test::fuzz_round_trip<sessions::ClientCommand, json::DecodeError>(text, decode);
  } catch (const json::DecodeError&) {
    std::abort();  // what was accepted once must read again
  }
  if (message) {
    check_command(*message);
    return 0;
  }
  // A WebSocket text frame is UTF-8; its refusal goes back to the browser as an error frame.
  if (!zorvane::utf8::is_valid(text)) return 0;
  std::string reason;
  try {
    decode(text);
  } catch (const json::DecodeError& error) {
    reason = error.what();
  }
  const nlohmann::json frame = nlohmann::json::parse(sessions::error_frame(reason));
  if (frame.at("type") != "error" || frame.at("message") != reason) std::abort();
  return 0;
}
