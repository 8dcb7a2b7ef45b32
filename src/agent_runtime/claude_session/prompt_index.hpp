#pragma once

// The user prompts of one transcript, kept between lookups so that a long session's lookup reads
// only what Claude appended since the last one, through the descriptor it kept open. Each lookup
// gives exactly what a whole read of the file would: the unterminated last line is parsed afresh
// every time, and a file that was replaced (another file, inode or transcript), truncated or
// rewritten before the kept position is read again from its start.

#include "util/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvane::agent_runtime::claude_session {

// Not synchronised: its owner has lookups take turns.
class PromptIndex {
 public:
  // The uuid of the latest prompt entry of `path` whose text is `prompt` and whose uuid is not in
  // `taken` (see ClaudeSessionStore::checkpoint_for_prompt), as of the size `named` gives.
  // `named` is the path's status as the caller saw it, the last component not followed: when it
  // is the kept file's, that file is read on; otherwise the path is opened afresh. Error: "failed
  // to read Claude transcript {path}: {cause}" (also for text that is not UTF-8); what failed is
  // read again by the next lookup.
  std::optional<std::string> latest(const std::filesystem::path& path, const struct stat& named,
                                    const std::string& prompt, const std::set<std::string>& taken);

 private:
  void reset();

  // The transcript read, open; nothing until opened and after a failure to open.
  util::UniqueFd fd_;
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
