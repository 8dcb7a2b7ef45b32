#pragma once

// Fetching the bytes of an image a tool returned, from where the timeline located it, and the
// probe that tells agent transcripts from other JSON-lines files.

#include "util/fd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorvane::replay {

// An image's declared media type and bytes, or the error text.
struct TranscriptImage {
  std::string media_type;
  std::string bytes;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

// The image element at position `index` of the first array, depth first (object members in key
// order), that holds one there; nullptr when none does.
const nlohmann::json* transcript_image_value_at_index(const nlohmann::json& value, std::uint64_t index);

// Errors: "image not found", "image source is missing", "image base64 data is missing",
// "invalid image base64: {}".
TranscriptImage transcript_image_bytes_at_index(const nlohmann::json& value, std::uint64_t index);

// The image at `line` (from 1) and `index` of a transcript file. Reads only up to that line.
// Errors: "line must be >= 1", "open failed: {}", "read failed: {}", "invalid jsonl line: {}",
// "image index {} at line {}: {}", "line {} not found".
TranscriptImage load_transcript_image(const std::filesystem::path& path, std::uint64_t line, std::uint64_t index);
// The same, read from the start of a regular file the caller opened and checked, which it takes.
TranscriptImage load_transcript_image(util::UniqueFd fd, std::uint64_t line, std::uint64_t index);

// The probe reads at most this many bytes of a file.
inline constexpr std::uint64_t kProbeBytes = 262144;

// True when a line within the first kProbeBytes bytes carries a message of the Claude, Codex or
// Kimi dialect. Never fails: an unreadable file, or one that is not UTF-8 there, is no transcript.
bool is_supported_agent_transcript(const std::filesystem::path& path);

}  // namespace zorvane::replay
