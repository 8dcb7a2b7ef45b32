/*
 * Builds and stores run-file entries for agents from what their directories hold.
 * agent_from_dir_with_workspace reads a directory into a fresh RunAgent. Each record or refresh
 * function calls it inside update on the run file, lays the values it was given on top, and hands
 * the result to upsert_agent, which merges it into a matching entry or appends it. Reads are best
 * effort: a missing, unreadable, non-UTF-8 or malformed file leaves its field empty and does not
 * fail the update.
 */
#include "run/agent_dir.hpp"

#include "error/error.hpp"
#include "run/agents.hpp"
#include "run/paths.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

// An error::Error from reading and text that is not valid UTF-8 both come back as nothing. Callers
// then treat the file as absent.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    std::string text = util::read_file(path);
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

std::string world_session_of(const fs::path& agent_dir) {
  const std::optional<std::string> text = read_text(agent_dir / "world_session.txt");
  // Surrounding Unicode whitespace, such as a trailing newline, is trimmed. A missing file gives
  // an empty session.
  return text ? std::string(util::trim_unicode(*text)) : std::string();
}

std::string provider_session_of(const fs::path& agent_dir) {
  const std::optional<std::string> text = read_text(agent_dir / "manifest.json");
  if (!text) return {};
  // With exceptions off, malformed JSON parses to a discarded value, and the is_object check below
  // rejects it.
  const nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return {};
  const auto it = manifest.find("session_id");
  // A session_id that is not a string counts as missing.
  if (it == manifest.end() || !it->is_string()) return {};
  return std::string(util::trim_unicode(it->get_ref<const std::string&>()));
}

// Trimmed `value`, or `fallback` as given when the trimmed value is empty.
const std::string& non_blank_or(const std::string& value, const std::string& fallback) {
  // Returns a reference to one of its arguments, so the result must not outlive them.
  return util::is_blank(value) ? fallback : value;
}

}  // namespace

std::vector<fs::path> transcript_paths(const fs::path& agent_dir) {
  // ".jsonl" alone has no extension and is not kept.
  return sorted_entries(agent_dir / "runtime" / "transcripts",
                        [](const fs::path& name) { return name.extension() == ".jsonl"; });
}

RunAgent agent_from_dir_with_workspace(const fs::path& run_file, const fs::path& agent_dir, const fs::path& workspace,
                                       const std::string& agent_id) {
  // Every stored path goes through path_value against this run directory, so all path fields of
  // the entry share one base.
  const fs::path run_dir = run_dir_for_run_file(run_file);
  RunAgent agent;
  agent.id = agent_id;
  // The name starts as the id. Callers overwrite it when they have their own.
  agent.name = agent_id;
  agent.dir = path_value(run_dir, agent_dir);
  agent.workspace = path_value(run_dir, workspace);
  agent.world_session = world_session_of(agent_dir);
  agent.events = path_value(run_dir, agent_dir / "events.jsonl");
  agent.provider_session = provider_session_of(agent_dir);
  for (const fs::path& transcript : transcript_paths(agent_dir)) {
    agent.transcripts.push_back(path_value(run_dir, transcript));
  }
  return agent;
}

void record_agent_connected_with_workspace(const fs::path& run_file, const ConnectedAgent& connected,
                                           const fs::path& workspace) {
  update(run_file, [&](ZorvaneRun& run, const fs::path&) {
    // A blank connected id falls back to the name. The reference points into `connected`, which
    // outlives this call.
    const std::string& id = non_blank_or(connected.id, connected.name);
    RunAgent agent = agent_from_dir_with_workspace(run_file, connected.dir, workspace, id);
    agent.id = id;
    agent.status = "running";
    agent.name = connected.name;
    agent.run_name = connected.run_name;
    agent.backend = connected.backend;
    agent.model = connected.model;
    // The connection's world session replaces whatever world_session.txt held. If it is empty,
    // merge keeps the stored value instead.
    agent.world_session = connected.world_session;
    agent.world_agent_id = connected.world_agent_id;
    agent.base_url = connected.base_url;
    agent.internal_base_url = connected.internal_base_url;
    // upsert_agent matches by id or by stored dir. In merge, a non-empty world_agent_id lets this
    // id replace a different stored id.
    upsert_agent(run.agents, std::move(agent));
  });
}

void record_agent_workspace(const fs::path& run_file, const fs::path& agent_dir, const std::string& agent_id,
                            const std::string& name, const std::string& run_name, const fs::path& workspace_events,
                            const fs::path& workspace_blobs) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    // The workspace is always <agent dir>/workspace here. The connected path takes it from the
    // caller instead.
    RunAgent agent = agent_from_dir_with_workspace(run_file, agent_dir, agent_dir / "workspace", agent_id);
    // When agent_id is blank, the name becomes the id. If both are blank, the id is empty and
    // upsert_agent can match only by dir.
    agent.id = non_blank_or(agent_id, name);
    if (!util::is_blank(name)) agent.name = name;
    // A blank run name becomes empty, so merge leaves the stored run name untouched.
    agent.run_name = util::is_blank(run_name) ? std::string() : run_name;
    // Both recording paths are stored against the run_dir that update passes in, together with the
    // fixed format tag.
    agent.workspace_recording =
        WorkspaceRecordingManifest{path_value(run_dir, workspace_events), path_value(run_dir, workspace_blobs),
                                   std::string(kWorkspaceRecordingFormat)};
    upsert_agent(run.agents, std::move(agent));
  });
}

void refresh_agent_from_dir(const fs::path& run_file, const fs::path& agent_dir, const std::string& id,
                            const std::string& name, const std::string& run_name, const std::string& backend,
                            const std::string& model) {
  // Forwards the loose fields as one RunAgentFields, with <agent dir>/workspace as the workspace.
  refresh_agent_from_dir_with_workspace(run_file, agent_dir, agent_dir / "workspace",
                                        RunAgentFields{id, name, run_name, backend, model});
}

void refresh_agent_from_dir_with_workspace(const fs::path& run_file, const fs::path& agent_dir,
                                           const fs::path& workspace, const RunAgentFields& fields) {
  update(run_file, [&](ZorvaneRun& run, const fs::path&) {
    RunAgent agent = agent_from_dir_with_workspace(run_file, agent_dir, workspace, fields.id);
    // Only non-empty fields overwrite the built entry. Unlike record_agent_workspace, a
    // whitespace-only value is kept as given.
    if (!fields.name.empty()) agent.name = fields.name;
    if (!fields.run_name.empty()) agent.run_name = fields.run_name;
    if (!fields.backend.empty()) agent.backend = fields.backend;
    if (!fields.model.empty()) agent.model = fields.model;
    upsert_agent(run.agents, std::move(agent));
  });
}

}  // namespace zorvane::run
