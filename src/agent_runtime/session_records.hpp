#pragma once

// The records that steer a running session and report what it does: commands from clients,
// events as the provider runtime publishes them and as the worker numbers them, the frames the
// worker writes on its socket and the header of an artifact reply.
//
// Written compact, keys in declaration order, tags first. Read leniently: keys in any order
// ("type" anywhere), unknown keys ignored in every variant, every field required.

#include "json/raw_json.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::agent_runtime {

// How far a rewind reaches.
enum class RewindMode : std::uint8_t { Conversation, Files, ConversationAndFiles };
ZORVANE_ENUM(RewindMode, "conversation", "files", "conversation_and_files")

namespace command {
struct SendMessage {
  static constexpr std::string_view kWireName = "send_message";
  std::string text;
  std::string message_id;
  bool operator==(const SendMessage&) const = default;
  ZORVANE_RECORD(SendMessage, ZORVANE_FIELD(text), ZORVANE_FIELD(message_id))
};
struct Interrupt {
  static constexpr std::string_view kWireName = "interrupt";
  bool operator==(const Interrupt&) const = default;
  ZORVANE_UNIT()
};
struct Rewind {
  static constexpr std::string_view kWireName = "rewind";
  std::string message_id;
  RewindMode mode = RewindMode::Conversation;
  bool operator==(const Rewind&) const = default;
  ZORVANE_RECORD(Rewind, ZORVANE_FIELD(message_id), ZORVANE_FIELD(mode))
};
struct ResolvePermission {
  static constexpr std::string_view kWireName = "resolve_permission";
  std::string permission_id;
  bool allow = false;
  bool operator==(const ResolvePermission&) const = default;
  ZORVANE_RECORD(ResolvePermission, ZORVANE_FIELD(permission_id), ZORVANE_FIELD(allow))
};
struct Shutdown {
  static constexpr std::string_view kWireName = "shutdown";
  bool operator==(const Shutdown&) const = default;
  ZORVANE_UNIT()
};
}  // namespace command

// What a client asks a running session to do; carried out by the provider runtime.
struct RuntimeCommand : std::variant<command::SendMessage, command::Interrupt, command::Rewind,
                                     command::ResolvePermission, command::Shutdown> {
  using variant::variant;
  ZORVANE_SELF_NAMED_UNION(RuntimeCommand, ::zorvane::json::internal("type"))
};

// An event as the provider runtime publishes it; `server_ms` is stamped by the publisher.
struct RuntimeEvent {
  double server_ms = 0;
  std::string type;
  nlohmann::ordered_json payload;
};

// An event as the worker numbered it: one line of the event log, the body of an event frame. The
// payload is passed through as its JSON text.
struct WorkerEvent {
  std::uint64_t seq = 0;
  double server_ms = 0;
  std::string type;
  json::RawJson payload;
  bool operator==(const WorkerEvent&) const = default;
  ZORVANE_RECORD(WorkerEvent, ZORVANE_FIELD(seq), ZORVANE_FIELD(server_ms), ZORVANE_FIELD(type), ZORVANE_FIELD(payload))
};

namespace frame {
struct Ready {
  static constexpr std::string_view kWireName = "ready";
  std::string session_id;
  std::string provider;
  std::uint32_t protocol_version = 0;
  bool operator==(const Ready&) const = default;
  ZORVANE_RECORD(Ready, ZORVANE_FIELD(session_id), ZORVANE_FIELD(provider), ZORVANE_FIELD(protocol_version))
};
struct Event {
  static constexpr std::string_view kWireName = "event";
  WorkerEvent event;
  bool operator==(const Event&) const = default;
  ZORVANE_RECORD(Event, ZORVANE_FIELD(event))
};
struct Error {
  static constexpr std::string_view kWireName = "error";
  std::string message;
  bool operator==(const Error&) const = default;
  ZORVANE_RECORD(Error, ZORVANE_FIELD(message))
};
}  // namespace frame

// One line the worker writes on its socket.
struct WorkerFrame : std::variant<frame::Ready, frame::Event, frame::Error> {
  using variant::variant;
  ZORVANE_SELF_NAMED_UNION(WorkerFrame, ::zorvane::json::internal("type"))
};

// The line before an artifact's bytes.
struct WorkerArtifactHeader {
  std::string media_type;
  std::uint64_t byte_size = 0;
  // SHA-256 of the bytes, 64 lower-case hexadecimal digits.
  std::string sha256;
  bool operator==(const WorkerArtifactHeader&) const = default;
  ZORVANE_RECORD(WorkerArtifactHeader, ZORVANE_FIELD(media_type), ZORVANE_FIELD(byte_size), ZORVANE_FIELD(sha256))
};

}  // namespace zorvane::agent_runtime
