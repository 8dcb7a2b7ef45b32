#pragma once

// Registered runs: where each one lives (its target), the registration itself and the history
// that outlives it.

#include "json/codec.hpp"
#include "multiplexer/target.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zorvane::daemon_api::protocol {

// The "process" kind of run target.
struct ProcessTarget {
  std::uint32_t pid = 0;
  // Nothing reads a real start time: writers record 0 and checks accept only 0.
  std::uint64_t start_time = 0;
  bool operator==(const ProcessTarget&) const = default;
  ZORVANE_RECORD(ProcessTarget, ZORVANE_FIELD(pid), ZORVANE_FIELD(start_time))
  // The type error's text that peers already know.
  ZORVANE_RECORD_OPTIONS(.expecting = "struct ProcessIdentity")

  // Whether `pid` names one process. 0 and values above the signed range would address a
  // process group or every process we may signal, so such a target is never signalled.
  bool valid_pid() const { return pid >= 1 && pid <= 2147483647u; }
  // The pid that liveness checks and stops may signal: a valid pid with start time 0.
  std::optional<std::int32_t> signal_target() const {
    if (!valid_pid() || start_time != 0) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }
};

// A runtime of the daemon's own catalogue.
struct RuntimeTarget {
  std::string runtime_id;
  bool operator==(const RuntimeTarget&) const = default;
  ZORVANE_RECORD(RuntimeTarget, ZORVANE_FIELD(runtime_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant RunTarget::Runtime", .positional = false)
};

// {"kind":"process","target":{"pid":..,"start_time":0}}, {"kind":"multiplexer","target":{..}},
// {"kind":"runtime","target":{"runtime_id":..}}
struct RunTarget : std::variant<ProcessTarget, multiplexer::MultiplexerTarget, RuntimeTarget> {
  using variant::variant;
  ZORVANE_NAMED_UNION(RunTarget, ::zorvane::json::adjacent("kind", "target"), "process", "multiplexer", "runtime")
};

struct RunDescriptor {
  // "active:" + hex SHA-256 of the canonical run file; empty when read without one.
  std::string active_run_id;
  std::string id;
  // Canonical path of the run's run.json, as text.
  std::string run_file;
  RunTarget target;
  std::optional<std::string> parent_active_run_id;
  bool operator==(const RunDescriptor&) const = default;
  ZORVANE_RECORD(RunDescriptor, ZORVANE_FIELD(active_run_id).defaulted(), ZORVANE_FIELD(id), ZORVANE_FIELD(run_file),
                 ZORVANE_FIELD(target), ZORVANE_FIELD(parent_active_run_id))
};

struct RunHistoryEntry {
  std::string id;
  std::string run_file;
  std::uint64_t last_registered_ms = 0;
  bool operator==(const RunHistoryEntry&) const = default;
  ZORVANE_RECORD(RunHistoryEntry, ZORVANE_FIELD(id), ZORVANE_FIELD(run_file), ZORVANE_FIELD(last_registered_ms))
};

}  // namespace zorvane::daemon_api::protocol
