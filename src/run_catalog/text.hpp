#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::run_catalog {

// The text under which a path is stored: its bytes as UTF-8, every invalid sequence replaced
// by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Trimmed of Unicode white space; absent when absent, empty or blank.
std::optional<std::string> nonempty(const std::optional<std::string>& value);
std::optional<std::string> nonempty(std::string_view value);

// Whole milliseconds since the Unix epoch: 0 before the epoch, INT64_MAX past the range.
std::int64_t now_ms();
std::int64_t epoch_ms(std::chrono::system_clock::time_point time);
std::int64_t epoch_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The stable id of one run of one source: the version 5 UUID (SHA-1, URL namespace) of
// "zorvane-run://{source_id}/{locator}", lower-case hyphenated.
std::string catalog_id(std::string_view source_id, std::string_view locator);

}  // namespace zorvane::run_catalog
