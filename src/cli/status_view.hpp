#pragma once

// The `status` summary: what was gathered, and its human and JSON forms.

#include "cli/status_inputs.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/control.hpp"
#include "daemon_api/protocol/run_requests.hpp"
#include "daemon_api/protocol/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::cli {

struct Workloads {
  std::uint64_t agents = 0;
  std::uint64_t terminals = 0;
  std::uint64_t active_runs = 0;
  bool operator==(const Workloads&) const = default;
};

// What the daemon told about itself; absent as a whole when it did not answer.
struct LocalStatus {
  daemon_api::protocol::StatusResponse status;
  // Only when both the runtime list and the run list could be read.
  std::optional<Workloads> workloads;
};

struct StatusReport {
  std::optional<std::string> account;
  std::optional<ControlLink> link;
  std::optional<LocalStatus> local;
};

// Live runtimes (starting, running, stopping) by kind, and the registered runs.
Workloads count_workloads(const std::vector<daemon_api::protocol::RuntimeDescriptor>& runtimes,
                          const daemon_api::protocol::ListRunsResponse& runs);

// Asks the daemon on this connection for its status, runtimes and runs. Never throws: a failed
// status yields nothing, a failed list leaves the counts out.
std::optional<LocalStatus> gather_local_status(daemon_api::client::DaemonClient& client);

// "not configured", "connecting", "connected", "retrying" or "retrying: {last_error}".
std::string describe_control(const daemon_api::protocol::ControlStatus& control);

// "just now", "{}s ago", "{}m ago" or "{}h ago" for a contact at `contact_ms`; a contact later
// than `now_ms` counts as now.
std::string contact_age(std::uint64_t contact_ms, std::uint64_t now_ms);

// The human view; `color` adds SGR sequences.
std::string status_text(const StatusReport& report, bool verbose, bool color, std::uint64_t now_ms);

// The JSON view: one object with sorted keys, pretty, and a line feed.
std::string status_json(const StatusReport& report);

}  // namespace zorvane::cli
