#pragma once

// Agent entries of a run: the merge rule and the targeted updates.

#include "run/record.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::run {

// Folds `agent` into the list. The first entry whose non-empty id or non-empty dir equals the new
// one's is changed in place: non-empty values replace, transcripts accumulate without repeats,
// the status never moves, and the id changes only when the old one is empty or the new entry
// carries a world agent id. Without a match the entry is appended as built.
void upsert_agent(std::vector<RunAgent>& agents, RunAgent agent);

// Sets the first matching entry's event log (a stored path). Throws util::Error, among them
// "agent '{}' is not declared in run" (file untouched).
void record_agent_events(const std::filesystem::path& run_file, const std::string& agent_id,
                         const std::filesystem::path& events);

// Sets the first matching entry's status exactly as given. Throws util::Error as above.
void record_agent_status(const std::filesystem::path& run_file, const std::string& agent_id, const std::string& status);

}  // namespace zorvane::run
