#pragma once

#include "workspace/recorder.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace zorvane::workspace::test {

// Every line of an event log, parsed; none when the log does not exist.
std::vector<nlohmann::json> read_events(const std::filesystem::path& events_file);

// The changes of every event as "op path" texts, one list per event.
std::vector<std::vector<std::string>> change_lines(const std::vector<nlohmann::json>& events);

// A config recording `source` into `record`, polling every 20 ms.
WorkspaceRecorderConfig config_for(const std::filesystem::path& source, const std::filesystem::path& record);

}  // namespace zorvane::workspace::test
