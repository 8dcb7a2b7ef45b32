/*
 * Derives a world's transport from its config, and the environment variables its world process and
 * its agents get from it.
 */
#include "sandbox/sandbox.hpp"

#include <algorithm>

namespace zorvane::sandbox {

Sandbox Sandbox::configure(const world::WorldConfig& config) {
  Sandbox out;
  out.transport = world::TransportSettings::from_config(config);
  out.allow_loopback = out.transport.kind == world::TransportKind::Dds;
  return out;
}

world::EnvList Sandbox::world_env(std::uint16_t port) const {
  if (transport.kind != world::TransportKind::Dds) return {};
  return world::dds_env(transport.domain_id(port), transport.network_interface);
}

world::EnvList Sandbox::agent_connect_env(std::uint16_t port) const {
  world::EnvList env = world_env(port);
  const bool present =
      std::any_of(env.begin(), env.end(), [](const auto& pair) { return pair.first == "WORLD_ALLOW_LOOPBACK"; });
  // A WORLD_ALLOW_LOOPBACK already among the DDS variables is kept, so the pair never appears
  // twice.
  if (allow_loopback && !present) env.emplace_back("WORLD_ALLOW_LOOPBACK", "1");
  return env;
}

}  // namespace zorvane::sandbox
