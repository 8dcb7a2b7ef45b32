/*
 * Turns a recorder's on-disk output back into values the tests can compare. read_events parses the
 * JSON-lines event log one line at a time, and change_lines flattens each parsed event to "op
 * path" strings. config_for starts from the standard per-workspace config and only shortens the
 * poll interval, so the events file and blob folder paths stay whatever for_workspace derives from
 * `record`.
 */
#include "recording_support.hpp"

#include "json/codec.hpp"
#include "test_support/temp_dir.hpp"

#include <sstream>

namespace zorvane::workspace::test {

std::vector<nlohmann::json> read_events(const std::filesystem::path& events_file) {
  std::vector<nlohmann::json> events;
  if (!std::filesystem::exists(events_file)) return events;
  std::istringstream lines(zorvane::test::read_file(events_file));
  std::string line;
  while (std::getline(lines, line)) events.push_back(json::decode<nlohmann::json>(line));
  return events;
}

std::vector<std::vector<std::string>> change_lines(const std::vector<nlohmann::json>& events) {
  std::vector<std::vector<std::string>> out;
  for (const auto& event : events) {
    std::vector<std::string> lines;
    for (const auto& change : event["changes"]) {
      lines.push_back(change["op"].get<std::string>() + " " + change["path"].get<std::string>());
    }
    out.push_back(std::move(lines));
  }
  return out;
}

WorkspaceRecorderConfig config_for(const std::filesystem::path& source, const std::filesystem::path& record) {
  WorkspaceRecorderConfig config = WorkspaceRecorderConfig::for_workspace("agent-1", "alpha", source, record);
  // At 20 ms a change is seen within a few polls, which keeps eventually() loops short; the
  // interval variables are not consulted for this value.
  config.poll_interval = std::chrono::milliseconds(20);
  return config;
}

}  // namespace zorvane::workspace::test
