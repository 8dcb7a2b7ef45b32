/*
 * Checks that a default world config adds no environment for worlds or agents, while a DDS
 * transport gives both the same domain ID and interface, and only the agent side also gets
 * loopback allowed.
 */
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

namespace zorvane::sandbox {
namespace {

TEST(SandboxTransport, DdsWorldsAndTheirAgentsShareADomain) {
  world::WorldConfig config;
  EXPECT_TRUE(Sandbox::configure(config).world_env(8080).empty());
  EXPECT_TRUE(Sandbox::configure(config).agent_connect_env(8080).empty());
  config.transport.type = "DDS";
  config.transport.network_interface = "eth0";
  const Sandbox sandbox = Sandbox::configure(config);
  EXPECT_TRUE(sandbox.allow_loopback);
  EXPECT_EQ(sandbox.world_env(8080), (world::EnvList{{"WORLD_DDS_DOMAIN_ID", "193"}, {"WORLD_DDS_INTERFACE", "eth0"}}));
  EXPECT_EQ(
      sandbox.agent_connect_env(8080),
      (world::EnvList{{"WORLD_DDS_DOMAIN_ID", "193"}, {"WORLD_DDS_INTERFACE", "eth0"}, {"WORLD_ALLOW_LOOPBACK", "1"}}));
}

}  // namespace
}  // namespace zorvane::sandbox
