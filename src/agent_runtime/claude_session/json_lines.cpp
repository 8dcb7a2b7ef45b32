/*
 * Reads and writes Claude transcripts as one JSON object per line. open_transcript and
 * read_json_lines turn a regular file into parsed objects. create_branch_file and write_json_lines
 * make a new file and fill it, flushed to disk with fsync.
 */
#include "agent_runtime/claude_session/session_store.hpp"
#include "agent_runtime/claude_session/transcript_access.hpp"
#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace zorvane::agent_runtime::claude_session {

// O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
util::UniqueFd open_transcript(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted in place of a transcript cannot hold the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw util::IoError::last_os_error();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw util::IoError::last_os_error();
  if (!S_ISREG(status.st_mode)) throw util::IoError(util::IoErrorKind::InvalidInput, "not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking mode is restored once the file is known to be regular, so reads wait normally.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw util::IoError::last_os_error();
  return fd;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::string text;
  try {
    text = util::read_to_end(open_transcript(path).get());
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("failed to read Claude transcript {}: {}", path.string(), e.what()));
  }
  // One invalid byte anywhere rejects the whole transcript, not just its line.
  if (!utf8::is_valid(text)) {
    throw util::Error(fmt::format("failed to read Claude transcript {}: {}", path.string(), replay::kInvalidUtf8Text));
  }
  std::vector<nlohmann::json> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read; "a\r\nb" gives "a" and "b".
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Empty and half-written lines are expected while Claude appends.
    std::optional<nlohmann::json> value = replay::try_parse_json_line(line);
    // Lines that parse to anything but an object are dropped.
    if (value && value->is_object()) entries.push_back(std::move(*value));
  }
  return entries;
}

util::UniqueFd create_branch_file(const std::filesystem::path& path) {
  // O_EXCL refuses any existing name, a symbolic link included.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    throw util::Error(
        fmt::format("failed to create Claude branch {}: {}", path.string(), util::IoError::last_os_error().what()));
  }
  return fd;
}

void write_json_lines(int fd, const std::vector<nlohmann::json>& values) {
  for (const nlohmann::json& value : values) {
    std::string line;
    try {
      line = value.dump() + "\n";
    } catch (const nlohmann::json::exception& e) {
      // nlohmann's: text that is not UTF-8.
      throw util::IoError(util::IoErrorKind::InvalidData, e.what());
    }
    util::write_all(fd, line);
  }
  // The file is synced only after every line is written; a failed sync throws IoError.
  if (::fsync(fd) != 0) throw util::IoError::last_os_error();
}

void write_new_json_lines(const std::filesystem::path& path, const std::vector<nlohmann::json>& values) {
  write_json_lines(create_branch_file(path).get(), values);
}

// Only a JSON true counts; a missing key or the string "true" gives false.
bool is_flag_set(const nlohmann::json& entry, std::string_view key) {
  const nlohmann::json* value = replay::member(entry, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace zorvane::agent_runtime::claude_session
