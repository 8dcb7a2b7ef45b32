#pragma once

#include "world/transport.hpp"

#include <cstdint>

namespace zorvane::sandbox {

// What a world's sandbox settings hand to the world process and to the agents that join it.
struct Sandbox {
  world::TransportSettings transport;
  // Agents of a DDS world must reach the loopback interface.
  bool allow_loopback = false;

  static Sandbox configure(const world::WorldConfig& config);

  // The world process's transport variables: the DDS pair for a DDS world, none for HTTP.
  world::EnvList world_env(std::uint16_t port) const;
  // An agent's: the same pair, then WORLD_ALLOW_LOOPBACK=1 when loopback is allowed.
  world::EnvList agent_connect_env(std::uint16_t port) const;
};

}  // namespace zorvane::sandbox
