/*
 * Records snapshots of a provider's JSON-lines transcript into a journal folder. observe_jsonl
 * reads the source and hashes it. Then, under the journal's file lock, it stores a snapshot named
 * by that digest, merges the source's lines into the session's cumulative transcript with
 * merge_lines, and appends a line to the session's observation log. Every write below the journal
 * goes through the within-folder helpers, and append_observation opens its log with O_NOFOLLOW, so
 * no symbolic link under the journal is followed. I/O failures leave as ProviderError::io carrying
 * the OS error.
 */
#include "provider/transcript/journal.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/no_follow.hpp"
#include "util/sha256.hpp"
#include "vocabulary/provider_error.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <unordered_set>

namespace zorvane::provider::transcript {

namespace fs = std::filesystem;

namespace {

vocabulary::ProviderError io_error(const util::IoError& error) {
  return vocabulary::ProviderError::io(error.what(), error.raw_os_error());
}

// A clock set before the epoch gives a negative count, which is clamped to 0 instead of wrapping
// to a huge unsigned value.
std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Appends one observation line and syncs it.
void append_observation(const fs::path& journal, const fs::path& log, const fs::path& source, const std::string& digest,
                        std::uint64_t bytes) {
  nlohmann::json line = {{"bytes", bytes},
                         {"observed_at_unix_ms", now_unix_ms()},
                         {"sha256", digest},
                         {"source", utf8::lossy(source.native())}};
  // The log's folder is opened relative to the journal without following links, and the file is
  // then opened by name within that descriptor. O_APPEND places each observation as a new line at
  // the end.
  const util::UniqueFd dir = util::open_dir_within(journal, log.parent_path(), 0777);
  util::UniqueFd file(
      ::openat(dir.get(), log.filename().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) throw util::IoError::last_os_error();
  util::write_all(file.get(), line.dump() + "\n");
  // The line reaches the disk before observe_jsonl reports the observation back.
  if (::fsync(file.get()) != 0) throw util::IoError::last_os_error();
}

}  // namespace

bool is_single_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

std::string merge_lines(std::string_view existing, std::string_view incoming) {
  std::string merged;
  std::unordered_set<std::string> seen;
  for (std::string_view text : {existing, incoming}) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) continue;
      // For example, {"uuid":"a","n":1} in existing and {"uuid":"a","n":2} in incoming share the
      // identity "uuid:a", so only the first is kept. A line without a non-empty string uuid is
      // keyed by the digest of its trimmed text, so a copy ending in CR LF matches one ending in
      // LF.
      std::string identity;
      const auto uuid = value.find("uuid");
      if (uuid != value.end() && uuid->is_string() && !uuid->get<std::string>().empty()) {
        identity = "uuid:" + uuid->get<std::string>();
      } else {
        identity = "sha256:" + util::sha256_hex(line);
      }
      if (!seen.insert(std::move(identity)).second) continue;
      merged.append(line);
      merged.push_back('\n');
    }
  }
  return merged;
}

TranscriptObservation observe_jsonl(const fs::path& source, const fs::path& journal, const std::string& session_id,
                                    const std::optional<fs::path>& source_root) {
  if (!is_single_component(session_id)) {
    throw vocabulary::ProviderError::invalid_config("provider session id must be a single path component");
  }
  try {
    const std::string content = source_root ? util::read_file_within(*source_root, source) : util::read_file(source);
    const std::string digest = util::sha256_hex(content);
    util::create_dir_all(journal);
    util::FileLock lock = util::FileLock::open(journal / ".journal.lock");
    lock.lock();

    const fs::path session = journal / session_id;
    const fs::path snapshot = session / "snapshots" / (digest + ".jsonl");
    const util::AtomicWrite how{.mode = 0666, .report_directory_sync = false};
    // Snapshots are named by their content digest, so an existing file already holds these bytes
    // and is left alone.
    if (!util::lstat_within(journal, snapshot)) util::write_file_within(journal, snapshot, content, how);

    const fs::path transcript = journal / (session_id + ".jsonl");
    std::string existing;
    try {
      existing = util::read_file_within(journal, transcript);
    } catch (const util::IoError&) {
      // Missing or unreadable: the merge starts empty.
    }
    const std::string merged = merge_lines(existing, content);
    if (merged != existing) util::write_file_within(journal, transcript, merged, how);

    append_observation(journal, session / "observations.jsonl", source, digest, content.size());
    lock.unlock();
    return {transcript, snapshot, digest, content.size()};
  } catch (const util::IoError& error) {
    throw io_error(error);
  }
}

}  // namespace zorvane::provider::transcript
