#pragma once

// What the store's files share: opening transcripts and branch files safely, and reading entry
// flags.

#include "util/fd.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace zorvane::agent_runtime::claude_session {

// Opens a transcript for reading when it is a regular file reached without following a symbolic
// link in its last component (the provider home may be writable by a sandboxed agent). Throws
// util::IoError.
util::UniqueFd open_transcript(const std::filesystem::path& path);

// Creates a branch file exclusively, mode 0600, never through a link. Throws util::Error "failed
// to create Claude branch {path}: {cause}".
util::UniqueFd create_branch_file(const std::filesystem::path& path);

// Writes each value as one compact line, then syncs. Throws util::IoError.
void write_json_lines(int fd, const std::vector<nlohmann::json>& values);

// True when the entry's `key` is the boolean true.
bool is_flag_set(const nlohmann::json& entry, std::string_view key);

}  // namespace zorvane::agent_runtime::claude_session
