#pragma once

// The transcript journal of an agent: every state of a provider's JSON-lines transcript seen, kept
// once as a snapshot named by its digest; all lines ever seen merged into one transcript without
// duplicates; and every observation logged. Observers of one journal folder (threads or
// processes) are serialised by an exclusive lock on its ".journal.lock". The journal folder may
// be writable by a sandboxed agent: below it no symbolic link is ever followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::provider::transcript {

struct TranscriptObservation {
  std::filesystem::path transcript_path;
  std::filesystem::path snapshot_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(const TranscriptObservation&) const = default;
};

// Records one observation of `source` in `journal` for the session `session_id`, which must be a
// single path component. With `source_root`, the source is read only when it is a regular file
// inside that folder reached without following links. Throws ProviderError (Io, or InvalidConfig
// "provider session id must be a single path component").
TranscriptObservation observe_jsonl(const std::filesystem::path& source, const std::filesystem::path& journal,
                                    const std::string& session_id,
                                    const std::optional<std::filesystem::path>& source_root = std::nullopt);

// The merged content of `existing` and `incoming`: each JSON object line once, by its "uuid" text
// or else its digest, the first occurrence winning; other lines dropped; trailing blanks and
// carriage returns trimmed; every line ends with a line feed.
std::string merge_lines(std::string_view existing, std::string_view incoming);

// True when `id` is one normal path component: not empty, no "/", not "." or "..".
bool is_single_component(std::string_view id);

}  // namespace zorvane::provider::transcript
