#pragma once

// The UI bridge's wire records, protocol "zorvane.ui" version 1, written as compact JSON with
// their keys in the order declared. They belong to the bridge alone: other records named
// Command or CommandResult elsewhere are not these.

#include "json/codec.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::app::ui_bridge {

inline constexpr std::string_view kProtocol = "zorvane.ui";
inline constexpr std::uint32_t kVersion = 1;
// Commands waiting for one browser's socket, and results kept per session.
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kResultLimit = 256;

enum class ResultStatus : std::uint8_t { Completed, Failed, Cancelled, Interrupted, Expired, Rejected };
ZORVANE_ENUM(ResultStatus, "completed", "failed", "cancelled", "interrupted", "expired", "rejected")

// What a browser receives inside a "command" message.
struct Command {
  std::string protocol{kProtocol};
  std::uint32_t version = kVersion;
  std::uint64_t command_id = 0;
  std::string session_id;
  std::string client_id;
  // The addressed browser's last observed revision when the command was dispatched.
  std::optional<std::uint64_t> expected_revision;
  nlohmann::json payload;
  ZORVANE_RECORD(Command, ZORVANE_FIELD(protocol), ZORVANE_FIELD(version), ZORVANE_FIELD(command_id),
                 ZORVANE_FIELD(session_id), ZORVANE_FIELD(client_id), ZORVANE_FIELD(expected_revision).write_null(),
                 ZORVANE_FIELD(payload))
};

// One retained result of a session; `result` and `error` are left out when null.
struct CommandResult {
  std::uint64_t command_id = 0;
  std::string client_id;
  ResultStatus status = ResultStatus::Completed;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;
  ZORVANE_RECORD(CommandResult, ZORVANE_FIELD(command_id), ZORVANE_FIELD(client_id), ZORVANE_FIELD(status),
                 ZORVANE_FIELD(result), ZORVANE_FIELD(error))
};

struct ReadyMessage {
  std::string type = "ready";
  std::string protocol{kProtocol};
  std::uint32_t version = kVersion;
  std::string client_id;
  ZORVANE_RECORD(ReadyMessage, ZORVANE_FIELD(type), ZORVANE_FIELD(protocol), ZORVANE_FIELD(version),
                 ZORVANE_FIELD(client_id))
};

struct CommandMessage {
  std::string type = "command";
  Command command;
  ZORVANE_RECORD(CommandMessage, ZORVANE_FIELD(type), ZORVANE_FIELD(command))
};

struct JoinResponse {
  std::string session;
  std::string agent_id;
  std::vector<std::string> clients;
  ZORVANE_RECORD(JoinResponse, ZORVANE_FIELD(session), ZORVANE_FIELD(agent_id), ZORVANE_FIELD(clients))
};

struct ObserveResponse {
  std::string protocol{kProtocol};
  std::uint32_t version = kVersion;
  std::uint64_t browser_count = 0;
  std::vector<std::string> clients;
  std::optional<std::string> client_id;
  std::optional<std::uint64_t> revision;
  std::optional<nlohmann::json> state;
  std::vector<CommandResult> results;
  ZORVANE_RECORD(ObserveResponse, ZORVANE_FIELD(protocol), ZORVANE_FIELD(version), ZORVANE_FIELD(browser_count),
                 ZORVANE_FIELD(clients), ZORVANE_FIELD(client_id).write_null(), ZORVANE_FIELD(revision).write_null(),
                 ZORVANE_FIELD(state).write_null(), ZORVANE_FIELD(results))
};

// The answer to an input: the command was queued (its keys in byte order).
struct InputAccepted {
  bool accepted = true;
  std::string client_id;
  std::uint64_t command_id = 0;
  std::optional<std::uint64_t> expected_revision;
  std::string protocol{kProtocol};
  std::uint32_t version = kVersion;
  ZORVANE_RECORD(InputAccepted, ZORVANE_FIELD(accepted), ZORVANE_FIELD(client_id), ZORVANE_FIELD(command_id),
                 ZORVANE_FIELD(expected_revision).write_null(), ZORVANE_FIELD(protocol), ZORVANE_FIELD(version))
};

}  // namespace zorvane::app::ui_bridge
