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

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace zorvane::agent_runtime::claude_session {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigDirVariable = "CLAUDE_CONFIG_DIR";

void add_once(std::vector<fs::path>& dirs, fs::path config_dir) {
  fs::path projects = std::move(config_dir) / "projects";
  if (std::find(dirs.begin(), dirs.end(), projects) == dirs.end()) dirs.push_back(std::move(projects));
}

// A session id names a file only as one component: "../x" must not lead out of the projects folders.
void require_single_component(const std::string& session_id) {
  if (!provider::transcript::is_single_component(session_id) || session_id.find('\0') != std::string::npos) {
    throw util::Error("provider session id must be a single path component");
  }
}

}  // namespace

ClaudeSessionStore::ClaudeSessionStore(fs::path manifest_file, std::vector<fs::path> project_dirs)
    : manifest_file_(std::move(manifest_file)), project_dirs_(std::move(project_dirs)) {}

ClaudeSessionStore ClaudeSessionStore::from_spec(const AgentRuntimeSpec& spec) {
  std::vector<fs::path> dirs;
  add_once(dirs, spec.provider_home_dir / ".claude");
  const auto& env = spec.command.env;
  const auto last =
      std::find_if(env.rbegin(), env.rend(), [](const auto& pair) { return pair.first == kConfigDirVariable; });
  if (last != env.rend()) add_once(dirs, last->second);
  const bool unset =
      std::find(spec.unset_env.begin(), spec.unset_env.end(), kConfigDirVariable) != spec.unset_env.end();
  if (const char* own = std::getenv(kConfigDirVariable); own && !unset) add_once(dirs, own);
  if (const char* home = std::getenv("HOME")) add_once(dirs, fs::path(home) / ".claude");
  return ClaudeSessionStore(spec.manifest_file, std::move(dirs));
}

fs::path ClaudeSessionStore::find_transcript(const std::string& session_id) const {
  require_single_component(session_id);
  const std::string file = session_id + ".jsonl";
  for (const fs::path& projects : project_dirs_) {
    std::error_code error;
    fs::directory_iterator entries(projects, error);
    if (error) continue;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      fs::path candidate = entries->path() / file;
      // A link in the last component is no transcript; links to project folders are followed.
      std::error_code status_error;
      if (fs::symlink_status(candidate, status_error).type() == fs::file_type::regular) return candidate;
    }
  }
  throw util::Error(fmt::format("Claude transcript {} was not found in the configured session store", file));
}

std::string ClaudeSessionStore::current_session_id() const {
  std::string text;
  try {
    text = util::read_file(manifest_file_);
  } catch (const util::IoError& e) {
    throw util::Error(
        fmt::format("failed to read provider session identity {}: {}", manifest_file_.string(), e.what()));
  }
  nlohmann::json manifest;
  try {
    manifest = json::decode<nlohmann::json>(text);
  } catch (const json::DecodeError& e) {
    throw util::Error(fmt::format("failed to parse agent manifest {}: {}", manifest_file_.string(), e.what()));
  }
  const std::string* value = replay::text_member(manifest, "session_id");
  std::string session_id(util::trim_unicode(value ? *value : std::string()));
  if (session_id.empty()) throw util::Error("provider session identity is empty");
  require_single_component(session_id);
  return session_id;
}

std::optional<std::string> ClaudeSessionStore::checkpoint_for_prompt(const std::string& prompt,
                                                                     const std::set<std::string>& taken) const {
  return prompts_->latest(find_transcript(current_session_id()), prompt, taken);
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
  if (!manifest.is_object()) throw util::Error(fmt::format("agent manifest {} is not a JSON object", shown));
  manifest["session_id"] = branch.session_id;
  std::string encoded;
  try {
    encoded = manifest.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's: a session id that is not UTF-8.
    throw util::Error(fmt::format("failed to encode agent manifest {}: {}", shown, e.what()));
  }
  if (manifest_file_.parent_path().empty()) throw util::Error(fmt::format("{} has no parent directory", shown));
  try {
    // No report of a failed directory sync: the manifest names the branch by then, and the caller
    // must not throw the branch away.
    util::write_file_atomic(manifest_file_, encoded, {.mode = 0600, .report_directory_sync = false});
  } catch (const util::AtomicWriteError& e) {
    throw util::Error(fmt::format("failed to update {}: {}", shown, e.what()));
  } catch (const util::IoError& e) {
    throw util::Error(e.what());
  }
}

void ClaudeSessionStore::discard_branch(const PreparedBranch& branch) const noexcept {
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
    if (!utf8::is_valid(line))
      throw util::Error(fmt::format("failed to read Claude transcript: {}", replay::kInvalidUtf8Text));
    const std::optional<nlohmann::json> entry = replay::try_parse_json_line(line);
    const std::string* uuid = entry ? replay::text_member(*entry, "uuid") : nullptr;
    if (!uuid || *uuid != message_uuid) continue;
    // Oversized data is refused before it is decoded.
    if (const nlohmann::json* image = replay::transcript_image_value_at_index(*entry, index)) {
      const nlohmann::json* source = replay::member(*image, "source");
      const std::string* data = source ? replay::text_member(*source, "data") : nullptr;
      if (data && data->size() > kMaxImageBase64Chars) throw image_failure("image data is larger than 64 MiB");
    }
    replay::TranscriptImage image = replay::transcript_image_bytes_at_index(*entry, index);
    if (!image) throw image_failure(image.error);
    return SessionImage{std::move(image.media_type), std::move(image.bytes)};
  }
  throw util::Error(fmt::format("Claude message {} is not yet present in its transcript", message_uuid));
}

}  // namespace zorvane::agent_runtime::claude_session
