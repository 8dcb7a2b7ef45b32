/*
 * Records for `status`, `stop` and `replace_daemon`, and the `error` answer. `status` is a
 * response only. `stop` and `replace_daemon` are AnyConnection request kinds whose answers are the
 * matching response records. A stop names its target as a tagged union with three cases: the
 * daemon itself, one runtime, or one registered run. `ErrorResponse` belongs to no request kind
 * and may come back in place of any answer.
 */
#pragma once

// The records of `status`, `stop` and `replace_daemon`, and the `error` answer any request may get.

#include "daemon_api/protocol/control.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/request_access.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::daemon_api::protocol {

// The `Answer` aliases of the requests below need these names before their definitions.
struct StopResponse;
struct ReplaceDaemonResponse;

struct StatusResponse {
  static constexpr std::string_view kWireName = "status";
  std::string daemon_id;
  std::string daemon_version;
  std::uint32_t pid = 0;
  std::uint64_t runtime_count = 0;
  ControlStatus control;
  bool operator==(const StatusResponse&) const = default;
  // `control` is marked defaulted, so a status answer without it still reads.
  ZORVANE_RECORD(StatusResponse, ZORVANE_FIELD(daemon_id), ZORVANE_FIELD(daemon_version), ZORVANE_FIELD(pid),
                 ZORVANE_FIELD(runtime_count), ZORVANE_FIELD(control).defaulted())
};

// Has no fields, so on the wire this case is only its tag.
struct StopDaemon {
  bool operator==(const StopDaemon&) const = default;
  ZORVANE_UNIT()
};

struct StopRuntime {
  std::string runtime_id;
  bool operator==(const StopRuntime&) const = default;
  // Keeps the type error's text that peers already know, as ProcessTarget does.
  ZORVANE_RECORD(StopRuntime, ZORVANE_FIELD(runtime_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant StopTarget::Runtime")
};

struct StopRun {
  std::string run_id;
  bool operator==(const StopRun&) const = default;
  ZORVANE_RECORD(StopRun, ZORVANE_FIELD(run_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant StopTarget::Run")
};

// {"kind":"daemon"}, {"kind":"runtime","runtime_id":..}, {"kind":"run","run_id":..}
struct StopTarget : std::variant<StopDaemon, StopRuntime, StopRun> {
  using variant::variant;
  // The tag is a member of the case's own object, unlike RunTarget, which puts its case under a
  // separate "target" member.
  ZORVANE_NAMED_UNION(StopTarget, ::zorvane::json::internal("kind"), "daemon", "runtime", "run")
};

struct StopRequest {
  static constexpr std::string_view kWireName = "stop";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = StopResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid stop response";
  // A single request stops one thing; the daemon, a runtime and a run are separate cases.
  StopTarget target;
  bool operator==(const StopRequest&) const = default;
  ZORVANE_RECORD(StopRequest, ZORVANE_FIELD(target))
};

struct StopResponse {
  static constexpr std::string_view kWireName = "stop";
  bool stopped = false;
  bool operator==(const StopResponse&) const = default;
  ZORVANE_RECORD(StopResponse, ZORVANE_FIELD(stopped))
};

struct ReplaceDaemonRequest {
  static constexpr std::string_view kWireName = "replace_daemon";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = ReplaceDaemonResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid replacement response";
  // Sent beside `expected_version`, so the client states both the protocol and the build it
  // expects.
  std::uint16_t expected_protocol = 0;
  std::string expected_version;
  std::filesystem::path import_executable;
  bool operator==(const ReplaceDaemonRequest&) const = default;
  ZORVANE_RECORD(ReplaceDaemonRequest, ZORVANE_FIELD(expected_protocol), ZORVANE_FIELD(expected_version),
                 ZORVANE_FIELD(import_executable))
};

struct ReplaceDaemonResponse {
  static constexpr std::string_view kWireName = "replace_daemon";
  // Names the process that answers after the replacement, which the client can compare with its
  // earlier status.
  std::uint32_t pid = 0;
  std::string daemon_id;
  bool operator==(const ReplaceDaemonResponse&) const = default;
  ZORVANE_RECORD(ReplaceDaemonResponse, ZORVANE_FIELD(pid), ZORVANE_FIELD(daemon_id))
};

// The code is free text: a reader accepts any word, known or not (ours are in error_code.hpp).
struct ErrorResponse {
  // Has no `kAccess` or `Answer`, because it is only ever an answer.
  static constexpr std::string_view kWireName = "error";
  std::string code;
  std::string message;
  bool operator==(const ErrorResponse&) const = default;
  ZORVANE_RECORD(ErrorResponse, ZORVANE_FIELD(code), ZORVANE_FIELD(message))
};

}  // namespace zorvane::daemon_api::protocol
