#pragma once

// World.connect without Python: an Agent joined to a started hosted world.

#include "scripting/agent_environment.hpp"
#include "scripting/agent_handle.hpp"
#include "world_lifecycle/hosted_world.hpp"

namespace zorvane::scripting {

// Joins the agent to the world and stores in it what its start will use: its directory (agents/{name}
// beside the world's run file when not set), its place beside the world's terminal, the world's
// sandbox settings and environment, and the run file. A sandboxed agent's capability proxy goes to
// the world, which stops it. Throws util::Error.
EnvironmentAccess connect_to_world(world_lifecycle::HostedWorld& world, Agent& agent);

}  // namespace zorvane::scripting
