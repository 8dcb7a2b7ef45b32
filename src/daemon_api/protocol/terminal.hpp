#pragma once

// Creating, attaching and resizing terminals, and the output notices of an attached stream.

#include "daemon_api/protocol/request_access.hpp"
#include "daemon_api/protocol/runtime.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon_api::protocol {

struct CreateTerminalResponse;
struct AttachTerminalResponse;

// The most keyboard bytes one terminal bytes frame from a client may carry: the daemon ends a
// stream that sends more (its terminal engine's input limit), so larger input goes as several.
inline constexpr std::size_t kTerminalInputLimit = 1024 * 1024;

namespace answer {
// The answer to `resize_terminal` on a terminal stream.
struct ResizeTerminal {
  static constexpr std::string_view kWireName = "resize_terminal";
  bool operator==(const ResizeTerminal&) const = default;
  ZORVANE_UNIT()
};
}  // namespace answer

// Absent optionals are written as null in the two terminal requests.
struct CreateTerminalRequest {
  static constexpr std::string_view kWireName = "create_terminal";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = CreateTerminalResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid terminal response";
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> command;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const CreateTerminalRequest&) const = default;
  ZORVANE_RECORD(CreateTerminalRequest, ZORVANE_FIELD(cwd), ZORVANE_FIELD(title).write_null(),
                 ZORVANE_FIELD(command).write_null(), ZORVANE_FIELD(rows), ZORVANE_FIELD(cols))
};

// The answer to `create_terminal`; `launch_agent` answers with the same record.
struct CreateTerminalResponse {
  static constexpr std::string_view kWireName = "create_terminal";
  RuntimeDescriptor runtime;
  bool operator==(const CreateTerminalResponse&) const = default;
  ZORVANE_RECORD(CreateTerminalResponse, ZORVANE_FIELD(runtime))
};

enum class TerminalPresentation : std::uint8_t { Raw, Screen };
ZORVANE_ENUM(TerminalPresentation, "raw", "screen")

// The connection becomes the terminal's stream.
struct AttachTerminalRequest {
  static constexpr std::string_view kWireName = "attach_terminal";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = AttachTerminalResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid attach response";
  std::string runtime_id;
  bool read_only = false;
  TerminalPresentation presentation = TerminalPresentation::Raw;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  // The last output sequence the client holds, to continue an earlier stream.
  std::optional<std::uint64_t> after_sequence;
  bool operator==(const AttachTerminalRequest&) const = default;
  ZORVANE_RECORD(AttachTerminalRequest, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(read_only),
                 ZORVANE_FIELD(presentation), ZORVANE_FIELD(rows).write_null(), ZORVANE_FIELD(cols).write_null(),
                 ZORVANE_FIELD(after_sequence).write_null())
};

struct AttachTerminalResponse {
  static constexpr std::string_view kWireName = "attach_terminal";
  RuntimeDescriptor runtime;
  bool read_only = false;
  // The stream starts over with a full picture instead of continuing after `after_sequence`.
  bool replay_reset = false;
  bool operator==(const AttachTerminalResponse&) const = default;
  ZORVANE_RECORD(AttachTerminalResponse, ZORVANE_FIELD(runtime), ZORVANE_FIELD(read_only),
                 ZORVANE_FIELD(replay_reset).defaulted())
};

// A terminal size: the client's view in `resize_terminal`, the terminal's in `terminal_resized`.
struct ResizeTerminalRequest {
  static constexpr std::string_view kWireName = "resize_terminal";
  static constexpr RequestAccess kAccess = RequestAccess::StreamOnly;
  using Answer = answer::ResizeTerminal;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid resize response";
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeTerminalRequest&) const = default;
  ZORVANE_RECORD(ResizeTerminalRequest, ZORVANE_FIELD(rows), ZORVANE_FIELD(cols))
};

// The daemon's notice of the terminal's own size on an attached stream.
struct TerminalResized : ResizeTerminalRequest {
  static constexpr std::string_view kWireName = "terminal_resized";
};

struct TerminalOutput {
  static constexpr std::string_view kWireName = "terminal_output";
  std::uint64_t sequence = 0;
  bool operator==(const TerminalOutput&) const = default;
  ZORVANE_RECORD(TerminalOutput, ZORVANE_FIELD(sequence))
};

}  // namespace zorvane::daemon_api::protocol
