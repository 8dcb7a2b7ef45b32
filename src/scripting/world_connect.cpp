/*
 * Joins an Agent to a started hosted world and fills the agent's cells with what its start reads.
 * The steps run in order. First the port is required. Then the agent's directory is derived if
 * unset and a multiplexer placement is chosen from the world's terminal target. Finally
 * connect_agent_to_world joins, and the environment is built from the connection's pairs plus
 * world-level additions. The world changes too: next_agent_index advances on each connect that has
 * a terminal target, and any capability proxy is moved into world.capability_proxies.
 */
#include "scripting/world_connect.hpp"

#include "agent/names.hpp"
#include "sandbox/sandbox.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <nlohmann/json.hpp>

namespace zorvane::scripting {

EnvironmentAccess connect_to_world(world_lifecycle::HostedWorld& world, Agent& agent) {
  // Checked first, before the agent or the world is touched.
  const std::uint16_t port = world_lifecycle::require_world_port(world);
  if (agent.dir.empty()) {
    if (!world.run_file) throw util::Error("world has no run directory; call world.start(...) first");
    if (world.run_file->parent_path().empty()) throw util::Error("world run file has no parent directory");
    agent.dir = world.run_file->parent_path() / "agents" / agent::sanitize_agent_name(agent.effective_run_name());
  }
  if (world.terminal_target) {
    // Example: terminal_index 2 and next_agent_index 0 give "agent-2-0" and move the counter to 1,
    // so each agent in one world gets a distinct name; the counter advances for both target kinds.
    const std::string name =
        "agent-" + std::to_string(world.terminal_index) + "-" + std::to_string(world.next_agent_index++);
    if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&*world.terminal_target)) {
      agent.cells->multiplexer_placement.set(MultiplexerPlacement{tmux->session, name, tmux->session});
    } else {
      // Any target that is not tmux is read as Vaskel; std::get throws std::bad_variant_access if
      // the variant holds neither.
      const auto& vaskel = std::get<multiplexer::VaskelTarget>(*world.terminal_target);
      agent.cells->multiplexer_placement.set(
          MultiplexerPlacement{vaskel.session, agent.effective_run_name(), vaskel.workspace_id});
    }
  }
  const std::string url = world_lifecycle::world_url(world);
  if (agent.sandbox) agent.cells->sandbox_config.set(world.world_config.sandbox);
  WorldJoinResult joined = connect_agent_to_world(agent, url, port, world.base_path, world.run_file, {});
  if (joined.capability_proxy) world.capability_proxies.push_back(std::move(*joined.capability_proxy));
  const world_lifecycle::AgentConnection& connection = joined.connection;

  // The connection's own pairs come first; world-level variables are appended after them.
  Pairs env(connection.env.begin(), connection.env.end());
  if (world.shm_dir) env.emplace_back("WORLD_SHM_DIR", utf8::lossy_path(*world.shm_dir));
  const nlohmann::json* sandbox_table =
      world.config.is_object() && world.config.contains("sandbox") ? &world.config.at("sandbox") : nullptr;
  // Only a JSON boolean true turns loopback on: a missing key gives null, and a string "true" does
  // not compare equal.
  if (sandbox_table && sandbox_table->is_object() && sandbox_table->value("allow_loopback", nlohmann::json()) == true) {
    env.emplace_back("WORLD_ALLOW_LOOPBACK", "1");
  }
  for (auto& pair : sandbox::Sandbox::configure(world.world_config).agent_connect_env(port)) env.push_back(pair);
  agent.cells->world_environment.set(env);
  agent.cells->run_file.set(world.run_file);
  return EnvironmentAccess{connection.world_session, connection.world_agent_id, std::move(joined.base_url), url,
                           std::move(env)};
}

}  // namespace zorvane::scripting
