/*
 * Builds the status summary from a StatusReport in two forms: coloured text for people and sorted
 * JSON. gather_local_status asks the daemon over an open client. A failed status request makes the
 * daemon count as offline, while failed list requests only drop the workload counts that
 * count_workloads derives. status_text and status_json then read the same report, and in the text
 * the link configuration decides whether anything about the daemon is shown.
 */
#include "cli/status_view.hpp"

#include "json/codec.hpp"

#include <nlohmann/json.hpp>

namespace zorvane::cli {

namespace protocol = daemon_api::protocol;

namespace {

constexpr std::string_view kVersion = ZORVANE_VERSION;

constexpr int kBold = 1;
constexpr int kDim = 2;
constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;

class Painter {
 public:
  explicit Painter(bool color) : color_(color) {}
  std::string operator()(int code, std::string_view text) const {
    if (!color_) return std::string(text);
    // Wraps the text in an SGR sequence and resets all attributes after it; with colour off the
    // text is returned unchanged.
    return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
  }

 private:
  bool color_;
};

// "1 agent", "2 terminals".
std::string counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string activity_text(const std::optional<LocalStatus>& local) {
  // Missing counts, whether the daemon is offline or a list request failed, read as unavailable
  // rather than as zero.
  if (!local || !local->workloads) return "Agent, terminal, and run status unavailable";
  const Workloads& w = *local->workloads;
  if (w.agents == 0 && w.terminals == 0 && w.active_runs == 0) return "No active agents, terminals, or runs";
  std::string text;
  auto add = [&text](std::string part) {
    // Parts are joined with a middle dot, giving for example "1 agent · 3 terminals".
    if (!text.empty()) text += " · ";
    text += part;
  };
  if (w.agents != 0) add(counted(w.agents, "agent"));
  if (w.terminals != 0) add(counted(w.terminals, "terminal"));
  if (w.active_runs != 0) add(std::to_string(w.active_runs) + (w.active_runs == 1 ? " active run" : " active runs"));
  return text;
}

struct LinkLook {
  std::string_view glyph;
  int code;
  std::string_view word;
};

LinkLook link_look(const std::optional<LocalStatus>& local) {
  // No local status means the daemon did not answer.
  if (!local) return {"○", kRed, "Offline"};
  switch (local->status.control.state) {
    case protocol::ControlConnectionState::Connected:
      return {"●", kGreen, "Connected"};
    case protocol::ControlConnectionState::Retrying:
      return {"◐", kYellow, "Reconnecting"};
    // NotConfigured falls through with Connecting to the yellow Connecting look.
    case protocol::ControlConnectionState::NotConfigured:
    case protocol::ControlConnectionState::Connecting:
      break;
  }
  return {"◐", kYellow, "Connecting"};
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Workloads count_workloads(const std::vector<protocol::RuntimeDescriptor>& runtimes,
                          const protocol::ListRunsResponse& runs) {
  Workloads counts;
  for (const protocol::RuntimeDescriptor& runtime : runtimes) {
    // Exited and failed runtimes are not counted; every other non-agent kind counts as a terminal.
    if (runtime.state == vocabulary::RuntimeState::Exited || runtime.state == vocabulary::RuntimeState::Failed)
      continue;
    if (runtime.kind == vocabulary::RuntimeKind::Agent) {
      ++counts.agents;
    } else {
      ++counts.terminals;
    }
  }
  // Every run in the response counts as active; no state is checked here.
  counts.active_runs = runs.runs.size();
  return counts;
}

std::optional<LocalStatus> gather_local_status(daemon_api::client::DaemonClient& client) {
  LocalStatus local;
  try {
    // Only this failure hides the whole local status.
    local.status = client.request(daemon_api::protocol::method::Status{});
  } catch (const std::exception&) {
    // Each exchange starts a deadline thread (std::system_error) besides our own errors.
    return std::nullopt;
  }
  std::optional<std::vector<protocol::RuntimeDescriptor>> runtimes;
  try {
    runtimes = client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  } catch (const std::exception&) {
    // Only the counts go missing.
  }
  std::optional<protocol::ListRunsResponse> runs;
  try {
    runs = client.request(daemon_api::protocol::method::ListRuns{});
  } catch (const std::exception&) {
    // Likewise.
  }
  // Counts need both lists, so one failure leaves workloads empty.
  if (runtimes && runs) local.workloads = count_workloads(*runtimes, *runs);
  return local;
}

std::string describe_control(const protocol::ControlStatus& control) {
  switch (control.state) {
    case protocol::ControlConnectionState::NotConfigured:
      return "not configured";
    case protocol::ControlConnectionState::Connecting:
      return "connecting";
    case protocol::ControlConnectionState::Connected:
      return "connected";
    case protocol::ControlConnectionState::Retrying:
      break;
  }
  // Retrying with a recorded error appends it, as "retrying: " followed by the error.
  return control.last_error ? "retrying: " + *control.last_error : "retrying";
}

std::string contact_age(std::uint64_t contact_ms, std::uint64_t now_ms) {
  // A contact time ahead of now clamps to zero. Example: 125000 ms elapsed passes the 5 s and 60 s
  // checks and gives 125000 / 60000 = "2m ago", with whole units truncated.
  const std::uint64_t elapsed = now_ms > contact_ms ? now_ms - contact_ms : 0;
  if (elapsed < 5'000) return "just now";
  if (elapsed < 60'000) return std::to_string(elapsed / 1'000) + "s ago";
  if (elapsed < 3'600'000) return std::to_string(elapsed / 60'000) + "m ago";
  return std::to_string(elapsed / 3'600'000) + "h ago";
}

std::string status_text(const StatusReport& report, bool verbose, bool color, std::uint64_t now_ms) {
  const Painter paint(color);
  std::string out = paint(kBold, "Zorvane") + " " + paint(kDim, kVersion) + "\n";
  // Without a link configuration the summary stops at the get-started hint, even when the daemon
  // answered.
  if (!report.link) {
    out += paint(kDim, "○") + " Not connected\n";
    if (report.account) out += "  " + paint(kDim, *report.account) + "\n";
    out += "\n  Run " + paint(kBold, "zorvane connect") + " to get started.\n";
    return out;
  }
  const ControlLink& link = *report.link;
  const LinkLook look = link_look(report.local);
  out +=
      paint(look.code, look.glyph) + " " + paint(kBold, look.word) + " " + paint(kDim, "·") + " " + link.label + "\n";
  out += "  " + activity_text(report.local);
  if (report.account) out += " " + paint(kDim, "·") + " " + paint(kDim, *report.account);
  out += "\n";
  // The last control error is shown even when not verbose.
  if (report.local && report.local->status.control.last_error) {
    out += "  " + paint(kYellow, *report.local->status.control.last_error) + "\n";
  }
  // The endpoint, connection id and daemon details appear only with verbose.
  if (!verbose) return out;
  out += "\n";
  out += "  Endpoint       " + without_trailing_slashes(link.url) + "\n";
  out += "  Connection ID  " + link.connection_id + "\n";
  if (report.local) {
    const protocol::StatusResponse& status = report.local->status;
    out += "  Local service  PID " + std::to_string(status.pid) + " · " + status.daemon_id + " · " +
           status.daemon_version + "\n";
    // Last contact is omitted when the daemon has never recorded one.
    if (status.control.last_contact_ms) {
      out += "  Last contact   " + contact_age(*status.control.last_contact_ms, now_ms) + "\n";
    }
  }
  return out;
}

std::string status_json(const StatusReport& report) {
  // nlohmann::json keeps object members sorted by name.
  nlohmann::json object = nlohmann::json::object();
  object["account"] = report.account ? nlohmann::json(*report.account) : nlohmann::json(nullptr);
  if (report.link) {
    // With the daemon offline, a default ControlStatus is reported in place of live state.
    const protocol::ControlStatus control = report.local ? report.local->status.control : protocol::ControlStatus{};
    object["connection"] = {
        {"id", report.link->connection_id},
        {"name", report.link->label},
        {"origin", report.link->url},
        {"status", nlohmann::json::parse(json::to_compact(control))},
    };
  } else {
    object["connection"] = nullptr;
  }
  if (report.local) {
    const protocol::StatusResponse& status = report.local->status;
    object["service"] = {{"id", status.daemon_id}, {"pid", status.pid}, {"version", status.daemon_version}};
  } else {
    object["service"] = nullptr;
  }
  // This is the CLI's own version, independent of the daemon's version under service.
  object["version"] = kVersion;
  if (report.local && report.local->workloads) {
    const Workloads& w = *report.local->workloads;
    object["workloads"] = {{"active_runs", w.active_runs}, {"agents", w.agents}, {"terminals", w.terminals}};
  } else {
    object["workloads"] = nullptr;
  }
  return json::to_pretty(object) + "\n";
}

}  // namespace zorvane::cli
