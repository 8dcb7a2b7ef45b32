#pragma once

// Claude Code's own session files as the structured runtime sees them: the transcripts it keeps
// under the "projects" folder of a configuration directory (one JSON-lines file per provider
// session) and the agent manifest whose "session_id" names the session the agent continues.
// The store only reads those transcripts; it writes new branch transcripts that nobody else has
// opened and replaces the manifest atomically.
//
// A sandboxed agent can write its provider home, so nothing here follows a symbolic link in the
// last component of a transcript or a branch file, and a session id names a file only when it is
// one path component.
//
// Every operation is synchronous file-system work and throws util::Error whose text is the failure
// as the runtime reports it. The one state the store keeps is what checkpoint lookups read again
// and again (the manifest, the transcript found for its session and that transcript's prompt
// index), shared by its copies behind a lock: copies may be used from any thread.

#include "agent_runtime/claude_session/prompt_index.hpp"
#include "agent_runtime/launch_records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvane::agent_runtime::claude_session {

// The largest image served, decoded, and the longest Base64 text looked at (the Base64 length of
// one byte more, plus one): longer data is refused before it is decoded.
inline constexpr std::uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxImageBase64Chars = 89'478'489;

// A conversation branch prepared for a rewind: committed once the replacement Claude runs, or
// discarded when the rewind fails.
struct PreparedBranch {
  // The new provider session id (a fresh lower-case hyphenated UUID v4).
  std::string session_id;
  // The branch transcript; absent when the checkpoint began the conversation (nothing to copy).
  std::optional<std::filesystem::path> transcript;
  // Old entry uuid to new entry uuid, for every entry kept before the branch was cut (progress
  // entries included, although they are not written).
  std::map<std::string, std::string> uuid_map;
  bool operator==(const PreparedBranch&) const = default;
};

// An image of a transcript message: its declared media type and its decoded bytes.
struct SessionImage {
  std::string media_type;
  std::string bytes;
};

class ClaudeSessionStore {
 public:
  ClaudeSessionStore(std::filesystem::path manifest_file, std::vector<std::filesystem::path> project_dirs);

  // The store of a session: its manifest, and the "projects" folders of, in this order, the
  // provider home's ".claude", the command's last CLAUDE_CONFIG_DIR, the worker's own
  // CLAUDE_CONFIG_DIR unless `unset_env` names it, and $HOME/.claude; each path once, at its first
  // place. Nothing is checked for existence. Never fails.
  static ClaudeSessionStore from_spec(const AgentRuntimeSpec& spec);

  const std::filesystem::path& manifest_file() const { return manifest_file_; }
  const std::vector<std::filesystem::path>& project_dirs() const { return project_dirs_; }

  // The transcript "{session_id}.jsonl" in the first folder one level below a projects folder
  // that holds it as a regular file (a symbolic link does not count). Errors: "provider session id
  // must be a single path component", "Claude transcript {file} was not found in the configured
  // session store".
  std::filesystem::path find_transcript(const std::string& session_id) const;

  // The manifest's "session_id", trimmed. Errors: "failed to read provider session identity {path}:
  // {cause}", "failed to parse agent manifest {path}: {cause}", "provider session identity is
  // empty", "provider session id must be a single path component".
  std::string current_session_id() const;

  // The uuid of the latest user entry (not meta, not sidechain) of the current transcript whose
  // prompt text (the content text, or the first text block) is `prompt` byte for byte and whose
  // uuid is not in `taken`; nothing when none is there yet. A turn's lookup costs a few system
  // calls: the manifest and the transcript stay open between lookups, each looked at again by its
  // path (a file put in its place is opened afresh; the manifest's bytes are read every time);
  // the transcript found for a session id is kept while its path still names a regular file; and
  // only what was appended since the last lookup is read (see PromptIndex). Errors: those of
  // current_session_id, find_transcript and read_json_lines.
  std::optional<std::string> checkpoint_for_prompt(const std::string& prompt, const std::set<std::string>& taken) const;

  // Writes a branch of the current conversation ending just before the entry `checkpoint`, as a
  // new transcript (mode 0600, created exclusively) beside the current one under a new session
  // id. The manifest is not changed. Errors, beyond those of the reads and write_new_json_lines:
  // "Claude checkpoint {uuid} is no longer available", "Claude checkpoint parent is missing from
  // the transcript", "Claude checkpoint has no resumable messages", "Claude transcript has no
  // project directory".
  PreparedBranch prepare_branch_before(const std::string& checkpoint) const;

  // Makes the branch's session the one the agent continues: the manifest's "session_id" is
  // replaced (every other key kept) and the manifest rewritten atomically. The branch transcript
  // is not touched. Errors: "failed to read agent manifest {path}: {cause}", "failed to parse
  // agent manifest {path}: {cause}", "agent manifest {path} is not a JSON object", "failed to encode agent
  // manifest {path}: {cause}", "{path} has no parent directory", "failed to update {path}: {cause}" (the manifest keeps
  // its old content), or the cause's own text when the folder cannot be made.
  void commit_branch(const PreparedBranch& branch) const;

  // Removes the branch transcript, if any; failures are ignored.
  void discard_branch(const PreparedBranch& branch) const noexcept;

  // The image at `index` of the first entry whose "uuid" is `message_uuid` in the transcript of
  // `session_id` (not necessarily the current one), read line by line up to that entry. Image data
  // longer than the Base64 form of 64 MiB is refused before decoding. Errors: those of
  // find_transcript, "failed to open Claude transcript {path}: {cause}", "failed to read Claude
  // transcript: {cause}", "Claude message {uuid} image {index}: {cause}", "Claude message {uuid}
  // is not yet present in its transcript".
  SessionImage image_for_session_message(const std::string& session_id, const std::string& message_uuid,
                                         std::uint64_t index) const;

 private:
  std::filesystem::path manifest_file_;
  std::vector<std::filesystem::path> project_dirs_;
  struct Kept;
  std::shared_ptr<Kept> kept_;
};

// The JSON objects of a transcript in file order; lines that are not JSON objects (empty, half
// written, arrays) are skipped. The file is opened without following a symbolic link. Error:
// "failed to read Claude transcript {path}: {cause}" (also for text that is not UTF-8).
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// Creates `path` exclusively with mode 0600, without following a symbolic link, writes each value
// as one compact line (keys in byte order) and syncs the file. Errors: "failed to create Claude
// branch {path}: {cause}"; a failed write or sync gives the cause's own text and leaves the
// partial file in place.
void write_new_json_lines(const std::filesystem::path& path, const std::vector<nlohmann::json>& values);

}  // namespace zorvane::agent_runtime::claude_session
