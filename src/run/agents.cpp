/*
 * Keeps a run's agent list. upsert_agent finds an entry by id or by dir and folds a freshly built
 * one into it through merge. record_agent_events and record_agent_status find an entry by id alone
 * through declared_agent, inside update on the run file.
 */
#include "run/agents.hpp"

#include "run/paths.hpp"
#include "run/store.hpp"
#include "util/error.hpp"

#include <algorithm>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

// A linear search by exact id, where the first match wins. The thrown error ends update before
// anything is written.
RunAgent& declared_agent(ZorvaneRun& run, const std::string& agent_id) {
  for (RunAgent& agent : run.agents) {
    if (agent.id == agent_id) return agent;
  }
  throw util::Error("agent '" + agent_id + "' is not declared in run");
}

void take_if_set(std::string& target, std::string& value) {
  // Moves out of `value`. This is harmless because merge consumes the incoming agent and does not
  // read it again.
  if (!value.empty()) target = std::move(value);
}

void merge(RunAgent& existing, RunAgent& agent) {
  // Suppose the stored id is "scout" and the new id is "a-17". With a world agent id the id
  // becomes "a-17"; without one it stays "scout".
  if (!agent.id.empty() && (existing.id.empty() || !agent.world_agent_id.empty())) existing.id = std::move(agent.id);
  for (std::string RunAgent::*field :
       {&RunAgent::name, &RunAgent::run_name, &RunAgent::backend, &RunAgent::model, &RunAgent::dir,
        &RunAgent::workspace, &RunAgent::world_session, &RunAgent::world_agent_id, &RunAgent::base_url,
        &RunAgent::internal_base_url, &RunAgent::events, &RunAgent::provider_session}) {
    take_if_set(existing.*field, agent.*field);
  }
  // New transcripts are appended in incoming order, and any already stored are skipped.
  for (std::string& transcript : agent.transcripts) {
    if (std::find(existing.transcripts.begin(), existing.transcripts.end(), transcript) == existing.transcripts.end()) {
      existing.transcripts.push_back(std::move(transcript));
    }
  }
  if (agent.workspace_recording) existing.workspace_recording = std::move(agent.workspace_recording);
}

}  // namespace

void upsert_agent(std::vector<RunAgent>& agents, RunAgent agent) {
  for (RunAgent& existing : agents) {
    // An empty id or dir never matches, so entries lacking both are always kept apart.
    const bool same_id = !existing.id.empty() && existing.id == agent.id;
    const bool same_dir = !existing.dir.empty() && existing.dir == agent.dir;
    if (same_id || same_dir) {
      merge(existing, agent);
      return;
    }
  }
  agents.push_back(std::move(agent));
}

void record_agent_events(const fs::path& run_file, const std::string& agent_id, const fs::path& events) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    // path_value stores the events path against run_dir, the same way agent_dir.cpp stores event
    // paths.
    declared_agent(run, agent_id).events = path_value(run_dir, events);
  });
}

void record_agent_status(const fs::path& run_file, const std::string& agent_id, const std::string& status) {
  update(run_file, [&](ZorvaneRun& run, const fs::path&) { declared_agent(run, agent_id).status = status; });
}

}  // namespace zorvane::run
