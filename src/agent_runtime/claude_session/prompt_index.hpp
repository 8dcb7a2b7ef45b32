#pragma once

// The user prompts of one transcript, kept between lookups so that a long session's lookup reads
// only what Claude appended since the last one. Each lookup gives exactly what a whole read of
// the file would: the unterminated last line is parsed afresh every time, and a file that was
// replaced (another file, inode or transcript), truncated or rewritten before the kept position
// is read again from its start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvane::agent_runtime::claude_session {

class PromptIndex {
 public:
  // The uuid of the latest prompt entry of `path` whose text is `prompt` and whose uuid is not in
  // `taken` (see ClaudeSessionStore::checkpoint_for_prompt). Error: "failed to read Claude
  // transcript {path}: {cause}" (also for text that is not UTF-8); what failed is read again by
  // the next lookup. Lookups from several threads take turns.
  std::optional<std::string> latest(const std::filesystem::path& path, const std::string& prompt,
                                    const std::set<std::string>& taken);

 private:
  void reset(const std::filesystem::path& path, dev_t device, ino_t inode);

  std::mutex mutex_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The end of the last complete line read, and the bytes just before it: a rewrite of the file
  // in place shows as a change of those bytes.
  std::uint64_t position_ = 0;
  std::string guard_;
  // The prompt entries of the complete lines, in file order, and their indexes by prompt text.
  std::vector<std::string> uuids_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_text_;
};

}  // namespace zorvane::agent_runtime::claude_session
