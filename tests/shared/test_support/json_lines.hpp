#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace zorvane::test {

// The records of a JSON-lines file that another process may be appending to. A last line without
// its newline is still being written (a reader can see part of a write) and is left out; a file
// not there yet holds no records. A complete line that is not JSON fails the test's read.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

}  // namespace zorvane::test
