/*
 * Builds a rewound copy of the current Claude session. prepare_branch_before reads the session's
 * transcript and keeps the conversation up to the checkpoint's parent. It gives every kept entry a
 * fresh uuid and relinks parents through the progress entries it leaves out, using new_parent. It
 * carries over the old session's content replacements, adds a title entry and writes the result as
 * a new transcript beside the old one. It returns the new session id, the old-to-new uuid map and
 * the file path.
 */
#include "agent_runtime/claude_session/session_store.hpp"
#include "agent_runtime/claude_session/transcript_access.hpp"
#include "replay/json_value.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

namespace zorvane::agent_runtime::claude_session {

namespace {

bool is_kept_type(const std::string& type) {
  return type == "user" || type == "system" || type == "progress" || type == "assistant" || type == "attachment";
}

bool is_progress(const nlohmann::json& entry) {
  const std::string* type = replay::text_member(entry, "type");
  return type && *type == "progress";
}

// The new parent of an entry: its parent's new uuid, looking through progress entries, which the
// branch leaves out. A parent outside the branch gives null, and so does a cycle of progress
// entries, which would otherwise never end the walk.
nlohmann::json new_parent(const nlohmann::json& entry,
                          const std::unordered_map<std::string, const nlohmann::json*>& by_uuid,
                          const std::map<std::string, std::string>& uuid_map) {
  const std::string* parent = replay::text_member(entry, "parentUuid");
  std::set<std::string> passed;
  while (parent) {
    const auto found = by_uuid.find(*parent);
    // A parent not among the kept entries, such as one after the cut or in a side chain, has no
    // new uuid.
    if (found == by_uuid.end()) return nullptr;
    if (!is_progress(*found->second)) {
      const auto mapped = uuid_map.find(*parent);
      return mapped == uuid_map.end() ? nlohmann::json(nullptr) : nlohmann::json(mapped->second);
    }
    if (!passed.insert(*parent).second) return nullptr;
    parent = replay::text_member(*found->second, "parentUuid");
  }
  return nullptr;
}

}  // namespace

PreparedBranch ClaudeSessionStore::prepare_branch_before(const std::string& checkpoint) const {
  const std::string old_session = current_session_id();
  const std::filesystem::path path = find_transcript(old_session);
  std::vector<nlohmann::json> entries = read_json_lines(path);

  const auto at_checkpoint = std::find_if(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
    const std::string* uuid = replay::text_member(entry, "uuid");
    return uuid && *uuid == checkpoint;
  });
  // A checkpoint uuid not in the transcript fails before anything is written.
  if (at_checkpoint == entries.end()) {
    throw util::Error(fmt::format("Claude checkpoint {} is no longer available", checkpoint));
  }
  const std::string* parent_text = replay::text_member(*at_checkpoint, "parentUuid");
  const std::optional<std::string> parent = parent_text ? std::optional(*parent_text) : std::nullopt;

  PreparedBranch branch;
  branch.session_id = util::new_uuid();
  // A checkpoint without a parent is the start of the conversation. The branch then has only a new
  // session id, with no uuid map and no file written.
  if (!parent) return branch;

  // Conversation entries outside side chains, and the content replacements of the old session
  // wherever they stand.
  std::vector<nlohmann::json> kept;
  nlohmann::json replacements = nlohmann::json::array();
  // Entries are moved out of entries, which is not read again.
  for (nlohmann::json& entry : entries) {
    const std::string* type = replay::text_member(entry, "type");
    if (!type) continue;
    if (*type == "content-replacement") {
      const std::string* session = replay::text_member(entry, "sessionId");
      const nlohmann::json* list = replay::member(entry, "replacements");
      if (session && *session == old_session && list && list->is_array()) {
        for (const nlohmann::json& replacement : *list) replacements.push_back(replacement);
      }
      continue;
    }
    // Only entries with a text uuid are kept, which the uuid dereferences below rely on.
    if (is_kept_type(*type) && replay::text_member(entry, "uuid") && !is_flag_set(entry, "isSidechain")) {
      kept.push_back(std::move(entry));
    }
  }
  const auto at_parent = std::find_if(kept.begin(), kept.end(), [&](const nlohmann::json& entry) {
    return *replay::text_member(entry, "uuid") == *parent;
  });
  if (at_parent == kept.end()) throw util::Error("Claude checkpoint parent is missing from the transcript");
  // Everything after the parent in file order is cut, so the checkpoint and all later entries go.
  // Example: e1, e2 (parent), e3 (checkpoint), e4 keeps e1 and e2.
  kept.erase(std::next(at_parent), kept.end());

  const std::string now = util::format_rfc3339_offset(std::chrono::system_clock::now());
  std::unordered_map<std::string, const nlohmann::json*> by_uuid;
  for (const nlohmann::json& entry : kept) {
    const std::string& uuid = *replay::text_member(entry, "uuid");
    // Every kept entry, progress ones included, is indexed, so new_parent can walk through
    // progress entries.
    branch.uuid_map[uuid] = util::new_uuid();
    by_uuid[uuid] = &entry;
  }

  std::vector<nlohmann::json> body;
  for (const nlohmann::json& entry : kept) {
    if (!is_progress(entry)) body.push_back(entry);
  }
  // If every kept entry is a progress entry, nothing is left to resume.
  if (body.empty()) throw util::Error("Claude checkpoint has no resumable messages");
  for (std::size_t k = 0; k < body.size(); ++k) {
    nlohmann::json& entry = body[k];
    const std::string old_uuid = entry["uuid"].get<std::string>();
    // Computed before parentUuid is overwritten, since new_parent reads the entry's old parent.
    nlohmann::json parent_uuid = new_parent(entry, by_uuid, branch.uuid_map);
    // A present logicalParentUuid is remapped. It is set to null when it is not text or points
    // outside the branch.
    if (entry.contains("logicalParentUuid")) {
      const std::string* logical = replay::text_member(entry, "logicalParentUuid");
      const auto mapped = logical ? branch.uuid_map.find(*logical) : branch.uuid_map.end();
      entry["logicalParentUuid"] =
          mapped == branch.uuid_map.end() ? nlohmann::json(nullptr) : nlohmann::json(mapped->second);
    }
    entry["uuid"] = branch.uuid_map.at(old_uuid);
    entry["parentUuid"] = std::move(parent_uuid);
    entry["sessionId"] = branch.session_id;
    entry["isSidechain"] = false;
    entry["forkedFrom"] = {{"messageUuid", old_uuid}, {"sessionId", old_session}};
    // Only the last conversation entry is restamped with the branch time.
    if (k + 1 == body.size()) entry["timestamp"] = now;
    for (const char* key : {"teamName", "agentName", "slug", "sourceToolAssistantUUID"}) entry.erase(key);
  }
  if (!replacements.empty()) {
    body.push_back({{"type", "content-replacement"},
                    {"sessionId", branch.session_id},
                    {"replacements", std::move(replacements)},
                    {"uuid", util::new_uuid()},
                    {"timestamp", now}});
  }
  // Every branch ends with a custom-title entry. A replacements entry comes just before it only
  // when the old session had any.
  body.push_back({{"type", "custom-title"},
                  {"sessionId", branch.session_id},
                  {"customTitle", "Rewound session"},
                  {"uuid", util::new_uuid()},
                  {"timestamp", now}});

  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) throw util::Error("Claude transcript has no project directory");
  std::filesystem::path transcript = dir / (branch.session_id + ".jsonl");
  // Creation is exclusive, so an existing file of that name makes this throw.
  const util::UniqueFd file = create_branch_file(transcript);
  try {
    write_json_lines(file.get(), body);
  } catch (const util::IoError&) {
    // The caller gets no branch to discard, so a partial one must not stay behind.
    ::unlink(transcript.c_str());
    throw;
  }
  branch.transcript = std::move(transcript);
  return branch;
}

}  // namespace zorvane::agent_runtime::claude_session
