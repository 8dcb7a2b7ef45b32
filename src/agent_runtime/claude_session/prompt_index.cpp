#include "agent_runtime/claude_session/prompt_index.hpp"

#include "agent_runtime/claude_session/transcript_access.hpp"
#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace zorvane::agent_runtime::claude_session {

namespace {

// How many bytes before the kept position must be unchanged for the file to count as appended to.
constexpr std::size_t kGuardBytes = 4096;

// The first text of a user message's content: the content itself, or its first text block.
const std::string* prompt_text(const nlohmann::json& entry) {
  const nlohmann::json* message = replay::member(entry, "message");
  const nlohmann::json* content = message ? replay::member(*message, "content") : nullptr;
  if (!content) return nullptr;
  if (content->is_string()) return content->get_ptr<const std::string*>();
  if (!content->is_array()) return nullptr;
  for (const nlohmann::json& block : *content) {
    const std::string* type = replay::text_member(block, "type");
    const std::string* text = replay::text_member(block, "text");
    if (type && *type == "text" && text) return text;
  }
  return nullptr;
}

struct PromptEntry {
  std::string uuid;
  std::string text;
};

// The uuid and prompt of a line that is a user's prompt entry (neither meta nor side chain).
std::optional<PromptEntry> prompt_entry(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Empty and half-written lines are expected while Claude appends.
  const std::optional<nlohmann::json> entry = replay::try_parse_json_line(line);
  if (!entry || !entry->is_object()) return std::nullopt;
  const std::string* uuid = replay::text_member(*entry, "uuid");
  const std::string* type = replay::text_member(*entry, "type");
  if (!uuid || !type || *type != "user") return std::nullopt;
  if (is_flag_set(*entry, "isSidechain") || is_flag_set(*entry, "isMeta")) return std::nullopt;
  const std::string* text = prompt_text(*entry);
  if (!text) return std::nullopt;
  return PromptEntry{*uuid, *text};
}

// `count` bytes at `offset`, fewer at the end of the file.
std::string read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::IoError::last_os_error();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

void PromptIndex::reset() {
  position_ = 0;
  guard_.clear();
  uuids_.clear();
  by_text_.clear();
}

std::optional<std::string> PromptIndex::latest(const std::filesystem::path& path, const struct stat& named,
                                               const std::string& prompt, const std::set<std::string>& taken) {
  const auto failure = [&](std::string_view cause) {
    return util::Error(fmt::format("failed to read Claude transcript {}: {}", path.string(), cause));
  };
  std::string read;
  std::size_t kept = 0;
  try {
    std::uint64_t size = static_cast<std::uint64_t>(named.st_size);
    if (!fd_ || path != path_ || !S_ISREG(named.st_mode) || named.st_dev != device_ || named.st_ino != inode_) {
      // Another file: read from its start.
      fd_.reset();
      path_.clear();
      reset();
      util::UniqueFd opened = open_transcript(path);
      struct stat status {};
      if (::fstat(opened.get(), &status) != 0) throw util::IoError::last_os_error();
      fd_ = std::move(opened);
      path_ = path;
      device_ = status.st_dev;
      inode_ = status.st_ino;
      size = static_cast<std::uint64_t>(status.st_size);
    }
    if (size < position_) reset();
    // The kept bytes before the position and what follows them, in one read.
    read = read_at(fd_.get(), position_ - guard_.size(), size - (position_ - guard_.size()));
    if (std::string_view(read).substr(0, guard_.size()) != guard_) {
      // Rewritten in place: read the whole file again.
      reset();
      read = read_at(fd_.get(), 0, size);
    }
    kept = guard_.size();
  } catch (const util::IoError& e) {
    throw failure(e.what());
  }
  const std::string_view added = std::string_view(read).substr(kept);
  // A multi-byte character never holds a line feed, so the kept lines were valid on their own.
  if (!utf8::is_valid(added)) throw failure(replay::kInvalidUtf8Text);

  const std::size_t last_feed = added.rfind('\n');
  const std::size_t complete = last_feed == std::string::npos ? 0 : last_feed + 1;
  std::string_view rest(added.data(), complete);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (std::optional<PromptEntry> entry = prompt_entry(rest.substr(0, end))) {
      by_text_[std::move(entry->text)].push_back(uuids_.size());
      uuids_.push_back(std::move(entry->uuid));
    }
    rest.remove_prefix(end + 1);
  }
  position_ += complete;
  guard_ += std::string_view(added.data(), complete);
  if (guard_.size() > kGuardBytes) guard_.erase(0, guard_.size() - kGuardBytes);

  // The unterminated last line is the latest entry when it already parses.
  if (const std::string_view last = added.substr(complete); !last.empty()) {
    if (const std::optional<PromptEntry> tail = prompt_entry(last)) {
      if (tail->text == prompt && !taken.contains(tail->uuid)) return tail->uuid;
    }
  }
  const auto found = by_text_.find(prompt);
  if (found == by_text_.end()) return std::nullopt;
  for (auto index = found->second.rbegin(); index != found->second.rend(); ++index) {
    if (!taken.contains(uuids_[*index])) return uuids_[*index];
  }
  return std::nullopt;
}

}  // namespace zorvane::agent_runtime::claude_session
