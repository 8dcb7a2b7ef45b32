/*
 * Maps the agent manifest's "session_id" to a Claude transcript found one level under each
 * configured projects folder, and serves checkpoint lookups, branch commits and image reads from
 * those files. Checkpoint lookups share one Kept record behind its mutex: current_session_id
 * refreshes the id from the manifest bytes and forgets the remembered transcript when the id
 * changes, then checkpoint_for_prompt reuses or searches for the transcript and hands it to the
 * PromptIndex. commit_branch and image_for_session_message read their files afresh on each call
 * and touch no kept state.
 */
#include "agent_runtime/claude_session/session_store.hpp"

#include "agent_runtime/claude_session/transcript_access.hpp"
#include "json/codec.hpp"
#include "provider/transcript/journal.hpp"
#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "replay/transcript_image.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace zorvane::agent_runtime::claude_session {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigDirVariable = "CLAUDE_CONFIG_DIR";

// Paths are compared as written, so one folder spelt two ways is kept twice; an equal path keeps
// its first place.
void add_once(std::vector<fs::path>& dirs, fs::path config_dir) {
  fs::path projects = std::move(config_dir) / "projects";
  if (std::find(dirs.begin(), dirs.end(), projects) == dirs.end()) dirs.push_back(std::move(projects));
}

// A session id names a file only as one component: "../x" must not lead out of the projects folders.
void require_single_component(const std::string& session_id) {
  // A NUL byte would cut the name short wherever it is passed on through c_str().
  if (!provider::transcript::is_single_component(session_id) || session_id.find('\0') != std::string::npos) {
    throw util::Error("provider session id must be a single path component");
  }
}

util::Error manifest_read_failure(const fs::path& manifest, const util::IoError& cause) {
  return util::Error(fmt::format("failed to read provider session identity {}: {}", manifest.string(), cause.what()));
}

// The session id the manifest's text names.
std::string session_id_in(const fs::path& manifest_file, const std::string& text) {
  nlohmann::json manifest;
  try {
    manifest = json::decode<nlohmann::json>(text);
  } catch (const json::DecodeError& e) {
    throw util::Error(fmt::format("failed to parse agent manifest {}: {}", manifest_file.string(), e.what()));
  }
  // A missing or non-string "session_id" is read as empty, so it fails below as "provider session
  // identity is empty" rather than as a parse error.
  const std::string* value = replay::text_member(manifest, "session_id");
  std::string session_id(util::trim_unicode(value ? *value : std::string()));
  if (session_id.empty()) throw util::Error("provider session identity is empty");
  require_single_component(session_id);
  return session_id;
}

// The whole file from its start. Throws util::IoError.
std::string read_from_start(int fd) {
  // pread from out.size() ignores the descriptor's own offset, so the same open manifest can be
  // read again from byte zero. A 5000-byte file takes 4096 then 904 bytes; an 8192-byte file needs
  // a third read that returns 0 and ends the loop.
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw util::IoError::last_os_error();
    out.append(buffer, static_cast<std::size_t>(count));
    // A regular file's read comes short only at its end.
    if (static_cast<std::size_t>(count) < sizeof buffer) return out;
  }
}

}  // namespace

// What checkpoint lookups keep between them.
struct ClaudeSessionStore::Kept {
  // Held for the whole of checkpoint_for_prompt; it guards every member below.
  std::mutex mutex;
  // The manifest, open, the file it is and the session id its bytes named.
  util::UniqueFd manifest;
  // Compared with stat of the path, which follows links, to tell whether another file now stands
  // at the manifest's path.
  dev_t manifest_device = 0;
  ino_t manifest_inode = 0;
  // Empty means no text has yet parsed; the cached id is trusted only while this is non-empty.
  std::string manifest_text;
  std::string session_id;
  // The transcript found for `session_id`.
  fs::path transcript;
  PromptIndex prompts;

  // The manifest's session id: its bytes are read every time, and parsed when they changed.
  std::string current_session_id(const fs::path& manifest_file) {
    struct stat named {};
    try {
      // The handle is dropped before reopening, so a failed open leaves nothing kept and the next
      // call tries again.
      if (!manifest || ::stat(manifest_file.c_str(), &named) != 0 || named.st_dev != manifest_device ||
          named.st_ino != manifest_inode) {
        manifest.reset();
        manifest_text.clear();
        util::UniqueFd opened(::open(manifest_file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) throw util::IoError::last_os_error();
        struct stat status {};
        if (::fstat(opened.get(), &status) != 0) throw util::IoError::last_os_error();
        manifest = std::move(opened);
        manifest_device = status.st_dev;
        manifest_inode = status.st_ino;
      }
      std::string text = read_from_start(manifest.get());
      // Unchanged bytes reuse the id without parsing the JSON again.
      if (!manifest_text.empty() && text == manifest_text) return session_id;
      // Cleared before parsing so that a parse failure cannot leave stale text that would later
      // match and return the old id.
      manifest_text.clear();
      std::string named_session = session_id_in(manifest_file, text);
      // A different session means a different transcript, so the next lookup searches the projects
      // folders again.
      if (named_session != session_id) transcript.clear();
      session_id = std::move(named_session);
      manifest_text = std::move(text);
      return session_id;
    } catch (const util::IoError& e) {
      throw manifest_read_failure(manifest_file, e);
    }
  }
};

ClaudeSessionStore::ClaudeSessionStore(fs::path manifest_file, std::vector<fs::path> project_dirs)
    : manifest_file_(std::move(manifest_file)),
      project_dirs_(std::move(project_dirs)),
      kept_(std::make_shared<Kept>()) {}

// The kept state is created once here; copies of the store share it through kept_.
ClaudeSessionStore ClaudeSessionStore::from_spec(const AgentRuntimeSpec& spec) {
  std::vector<fs::path> dirs;
  add_once(dirs, spec.provider_home_dir / ".claude");
  const auto& env = spec.command.env;
  // Searching from the end picks the last CLAUDE_CONFIG_DIR the command's environment sets.
  const auto last =
      std::find_if(env.rbegin(), env.rend(), [](const auto& pair) { return pair.first == kConfigDirVariable; });
  if (last != env.rend()) add_once(dirs, last->second);
  const bool unset =
      std::find(spec.unset_env.begin(), spec.unset_env.end(), kConfigDirVariable) != spec.unset_env.end();
  // The worker's own setting counts only when the spec does not unset it for the command.
  if (const char* own = std::getenv(kConfigDirVariable); own && !unset) add_once(dirs, own);
  if (const char* home = std::getenv("HOME")) add_once(dirs, fs::path(home) / ".claude");
  return ClaudeSessionStore(spec.manifest_file, std::move(dirs));
}

fs::path ClaudeSessionStore::find_transcript(const std::string& session_id) const {
  require_single_component(session_id);
  const std::string file = session_id + ".jsonl";
  // Folders that cannot be opened are skipped; an error while stepping through a folder ends that
  // folder's scan.
  for (const fs::path& projects : project_dirs_) {
    std::error_code error;
    fs::directory_iterator entries(projects, error);
    if (error) continue;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      fs::path candidate = entries->path() / file;
      // A link in the last component is no transcript; links to project folders are followed.
      std::error_code status_error;
      // Entries that are plain files give a candidate that does not exist; its status error is
      // ignored and it simply does not match.
      if (fs::symlink_status(candidate, status_error).type() == fs::file_type::regular) return candidate;
    }
  }
  throw util::Error(fmt::format("Claude transcript {} was not found in the configured session store", file));
}

// Reads the manifest afresh, without the kept cache or its lock.
std::string ClaudeSessionStore::current_session_id() const {
  std::string text;
  try {
    text = util::read_file(manifest_file_);
  } catch (const util::IoError& e) {
    throw manifest_read_failure(manifest_file_, e);
  }
  return session_id_in(manifest_file_, text);
}

std::optional<std::string> ClaudeSessionStore::checkpoint_for_prompt(const std::string& prompt,
                                                                     const std::set<std::string>& taken) const {
  const std::lock_guard lock(kept_->mutex);
  const std::string session_id = kept_->current_session_id(manifest_file_);
  struct stat named {};
  // lstat does not follow a link in the last component, so a link planted at the remembered path
  // forces a new search.
  const bool found_before =
      !kept_->transcript.empty() && ::lstat(kept_->transcript.c_str(), &named) == 0 && S_ISREG(named.st_mode);
  if (!found_before) {
    kept_->transcript.clear();
    fs::path transcript = find_transcript(session_id);
    // Gone again at once: the index opens it and reports why.
    if (::lstat(transcript.c_str(), &named) != 0) named = {};
    kept_->transcript = std::move(transcript);
  }
  return kept_->prompts.latest(kept_->transcript, named, prompt, taken);
}

void ClaudeSessionStore::commit_branch(const PreparedBranch& branch) const {
  const std::string shown = manifest_file_.string();
  std::string text;
  try {
    text = util::read_file(manifest_file_);
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("failed to read agent manifest {}: {}", shown, e.what()));
  }
  nlohmann::json manifest;
  try {
    manifest = json::decode<nlohmann::json>(text);
  } catch (const json::DecodeError& e) {
    throw util::Error(fmt::format("failed to parse agent manifest {}: {}", shown, e.what()));
  }
  // Assigning a key to a non-object would replace the whole manifest, so anything other than an
  // object is refused here.
  if (!manifest.is_object()) throw util::Error(fmt::format("agent manifest {} is not a JSON object", shown));
  manifest["session_id"] = branch.session_id;
  std::string encoded;
  try {
    // Two-space indentation and a trailing newline; every key other than "session_id" keeps its
    // value.
    encoded = manifest.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's: a session id that is not UTF-8.
    throw util::Error(fmt::format("failed to encode agent manifest {}: {}", shown, e.what()));
  }
  // A bare file name has no parent directory, and it is refused before anything is written.
  if (manifest_file_.parent_path().empty()) throw util::Error(fmt::format("{} has no parent directory", shown));
  try {
    // No report of a failed directory sync: the manifest names the branch by then, and the caller
    // must not throw the branch away.
    util::write_file_atomic(manifest_file_, encoded, {.mode = 0600, .report_directory_sync = false});
  } catch (const util::AtomicWriteError& e) {
    throw util::Error(fmt::format("failed to update {}: {}", shown, e.what()));
  } catch (const util::IoError& e) {
    // Other I/O failures are reported with their own text.
    throw util::Error(e.what());
  }
}

void ClaudeSessionStore::discard_branch(const PreparedBranch& branch) const noexcept {
  // The unlink result is ignored; a branch without a transcript has nothing to remove.
  if (branch.transcript) ::unlink(branch.transcript->c_str());
}

SessionImage ClaudeSessionStore::image_for_session_message(const std::string& session_id,
                                                           const std::string& message_uuid, std::uint64_t index) const {
  const fs::path path = find_transcript(session_id);
  std::optional<replay::FileLineReader> reader;
  try {
    reader.emplace(open_transcript(path));
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("failed to open Claude transcript {}: {}", path.string(), e.what()));
  }
  const auto image_failure = [&](std::string_view cause) {
    return util::Error(fmt::format("Claude message {} image {}: {}", message_uuid, index, cause));
  };
  std::string line;
  while (true) {
    try {
      if (!reader->next(line)) break;
    } catch (const util::IoError& e) {
      throw util::Error(fmt::format("failed to read Claude transcript: {}", e.what()));
    }
    // A line that is not UTF-8 fails the whole lookup, even when it is not the wanted entry.
    if (!utf8::is_valid(line))
      throw util::Error(fmt::format("failed to read Claude transcript: {}", replay::kInvalidUtf8Text));
    const std::optional<nlohmann::json> entry = replay::try_parse_json_line(line);
    const std::string* uuid = entry ? replay::text_member(*entry, "uuid") : nullptr;
    // Lines that do not parse, or whose uuid differs, are skipped; the first entry with the uuid
    // decides the result, and later ones are never read.
    if (!uuid || *uuid != message_uuid) continue;
    // Oversized data is refused before it is decoded.
    if (const nlohmann::json* image = replay::transcript_image_value_at_index(*entry, index)) {
      const nlohmann::json* source = replay::member(*image, "source");
      const std::string* data = source ? replay::text_member(*source, "data") : nullptr;
      // Only the Base64 text length is checked here, before any bytes are decoded.
      if (data && data->size() > kMaxImageBase64Chars) throw image_failure("image data is larger than 64 MiB");
    }
    replay::TranscriptImage image = replay::transcript_image_bytes_at_index(*entry, index);
    if (!image) throw image_failure(image.error);
    return SessionImage{std::move(image.media_type), std::move(image.bytes)};
  }
  // Reached only when the file ends before an entry with this uuid.
  throw util::Error(fmt::format("Claude message {} is not yet present in its transcript", message_uuid));
}

}  // namespace zorvane::agent_runtime::claude_session
