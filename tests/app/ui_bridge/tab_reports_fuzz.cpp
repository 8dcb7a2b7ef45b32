// What browser tabs report over the UI bridge's socket: each line of the input is one text frame
// of tab "c1", read as the socket reads it and recorded in a real bridge where c1 has commands 1-3
// pending and tab "c2" has command 4. Reading never throws. The bridge keeps a result only for a
// command pending to the tab that reports it, once, with the status first reported; the last
// observation wins. What an agent is then answered (the observe response) is JSON that reads back
// with those results, and an accepted report, written again, reads back as the same report.

#include "app/ui_bridge/bridge.hpp"
#include "app/ui_bridge/browser_socket.hpp"
#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace json = zorvane::json;
using namespace zorvane::app::ui_bridge;

// The report as a tab would write it.
std::string write_report(const TabReport& report) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* observation = std::get_if<TabObservation>(&report)) {
    out["type"] = "observation";
    out["revision"] = observation->revision;
    out["state"] = observation->state;
  } else {
    const auto& result = std::get<TabResult>(report);
    out["type"] = "result";
    out["command_id"] = result.command_id;
    out["status"] = nlohmann::json::parse(json::to_compact(result.status));
    if (result.result) out["result"] = *result.result;
    if (result.error) out["error"] = *result.error;
  }
  return out.dump();
}

bool same_report(const TabReport& a, const TabReport& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<TabObservation>(&a)) {
    const auto& y = std::get<TabObservation>(b);
    return x->revision == y.revision && x->state.dump() == y.state.dump();
  }
  const auto& x = std::get<TabResult>(a);
  const auto& y = std::get<TabResult>(b);
  const auto text = [](const std::optional<nlohmann::json>& value) { return value ? value->dump() : "-"; };
  return x.command_id == y.command_id && x.status == y.status && text(x.result) == text(y.result) &&
         text(x.error) == text(y.error);
}

struct Outcome {
  std::vector<CommandResult> first;   // of c1's session
  std::vector<CommandResult> second;  // of c2's session
  std::optional<ClientObservation> observation;
};

Outcome run_bridge(const std::vector<std::string>& frames) {
  UiBridge bridge;
  const std::string first = bridge.create_session("agent", std::string("c1"));
  const std::string second = bridge.create_session("agent", std::string("c2"));
  UiBridge::Registration c1 = bridge.register_client("c1");
  UiBridge::Registration c2 = bridge.register_client("c2");
  for (int i = 0; i < 3; ++i) {
    if (!std::holds_alternative<Command>(bridge.dispatch(first, "c1", nlohmann::json::object()))) std::abort();
  }
  if (!std::holds_alternative<Command>(bridge.dispatch(second, "c2", nlohmann::json::object()))) std::abort();
  for (const std::string& frame : frames) record_report(bridge, "c1", frame);
  return Outcome{
      .first = bridge.results(first), .second = bridge.results(second), .observation = bridge.observation("c1")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> frames;
  // What the bridge should keep: the first status reported for each of c1's commands, the last
  // observation.
  std::map<std::uint64_t, ResultStatus> expected;
  std::optional<TabObservation> last;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    frames.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    std::optional<TabReport> report;
    try {
      report = read_report(frames.back());
    } catch (...) {
      std::abort();
    }
    if (!report) continue;
    const std::string written = write_report(*report);
    const std::optional<TabReport> again = read_report(written);
    if (!again || !same_report(*again, *report) || write_report(*again) != written) std::abort();
    if (const auto* observation = std::get_if<TabObservation>(&*report)) {
      last = *observation;
    } else if (const auto* result = std::get_if<TabResult>(&*report)) {
      if (result->command_id >= 1 && result->command_id <= 3) expected.emplace(result->command_id, result->status);
    }
  }

  std::optional<Outcome> outcome;
  try {
    outcome = run_bridge(frames);
  } catch (...) {
    std::abort();
  }
  if (!outcome->second.empty() || outcome->first.size() != expected.size()) std::abort();
  for (const CommandResult& result : outcome->first) {
    auto found = expected.find(result.command_id);
    if (found == expected.end() || found->second != result.status || result.client_id != "c1") std::abort();
  }
  if (last.has_value() != outcome->observation.has_value()) std::abort();
  if (last && (last->revision != outcome->observation->revision || last->state != outcome->observation->state)) {
    std::abort();
  }

  ObserveResponse answer;
  answer.results = outcome->first;
  if (outcome->observation) {
    answer.revision = outcome->observation->revision;
    answer.state = outcome->observation->state;
  }
  const nlohmann::json read = nlohmann::json::parse(json::to_compact(answer));
  if (read.at("results").size() != expected.size()) std::abort();
  for (const nlohmann::json& result : read.at("results")) {
    if (!expected.contains(result.at("command_id").get<std::uint64_t>())) std::abort();
  }
  return 0;
}
