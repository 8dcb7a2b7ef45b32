#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvane::provider {

// Appends every file below `directory` (folders followed through links, each folder visited once
// so that a link loop ends) whose UTF-8 name contains `needle` and ends with ".jsonl". A folder
// that cannot be listed adds nothing; a failure while reading a listing throws ProviderError Io.
void collect_matching_jsonl(const std::filesystem::path& directory, std::string_view needle,
                            std::vector<std::filesystem::path>& found);

// The greatest matching path (component by component, bytes), if any.
std::optional<std::filesystem::path> find_latest_matching_jsonl(const std::filesystem::path& directory,
                                                                std::string_view needle);

}  // namespace zorvane::provider
