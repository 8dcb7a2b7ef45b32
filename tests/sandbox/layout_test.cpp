/*
 * Unit tests for SandboxLayout, which maps an agent's host directories to fixed guest paths, and
 * for the path helpers it uses. for_agent derives the host home and children directories from the
 * agent's runtime directory and sets the defaults. host_to_guest maps host paths back to guest
 * paths only on whole components, and the with_ builders either append or replace. Agent paths
 * come from the shared fixture, which puts the runtime directory directly under the agent
 * directory.
 */
#include "agent_paths_fixture.hpp"
#include "sandbox/layout.hpp"

#include <gtest/gtest.h>

namespace zorvane::sandbox {
namespace {

TEST(SandboxLayout, ForAgentPutsHomeAndChildrenBesideTheRuntimeDirectory) {
  // Home and children are derived from the runtime directory's parent, never from workspace_dir.
  const SandboxLayout layout = SandboxLayout::for_agent(agent_paths("/runs/r1/agents/a1"), "/usr/bin/claude", "claude");
  EXPECT_EQ(layout.host_home, "/runs/r1/agents/a1/sandbox-home");
  EXPECT_EQ(layout.host_children, "/runs/r1/agents/a1/children");
  EXPECT_EQ(layout.guest_binary, "/sandbox-bin/claude");
  EXPECT_EQ(layout.host_binary, "/usr/bin/claude");
  EXPECT_TRUE(layout.add_deps_lib_to_library_path);
  EXPECT_FALSE(layout.enable_weaker_nested_sandbox);

  vocabulary::AgentPaths bare;
  bare.runtime_dir = "runtime";
  // A relative runtime with no parent gives a bare sandbox-home.
  EXPECT_EQ(SandboxLayout::for_agent(bare, "x", "x").host_home, "sandbox-home");
}

TEST(SandboxLayout, HostToGuestMatchesWholeComponentsOfTheAgentDirectory) {
  const SandboxLayout layout = SandboxLayout::for_agent(agent_paths("/runs/r1/agents/a1"), "/usr/bin/claude", "claude");
  // The prompt file maps to its own mount, ahead of the runtime directory that contains it.
  // workspace2 shares a prefix with workspace but not a component, so it is left unchanged, as are
  // paths outside the agent and relative paths.
  const std::pair<const char*, const char*> cases[] = {
      {"/runs/r1/agents/a1/runtime/system_prompt.md", "/tmp/system_prompt.md"},
      {"/runs/r1/agents/a1/runtime/hooks/x.sh", "/runtime/hooks/x.sh"},
      {"/runs/r1/agents/a1/runtime", "/runtime"},
      {"/runs/r1/agents/a1/workspace", "/workspace"},
      {"/runs/r1/agents/a1/sandbox-home/.claude", "/home/agent/.claude"},
      {"/runs/r1/agents/a1/children/b/x", "/agents/b/x"},
      {"/runs/r1/agents/a1/logs/agent.log", "/logs/agent.log"},
      {"/runs/r1/agents/a1/workspace2/f", "/runs/r1/agents/a1/workspace2/f"},
      {"/elsewhere/workspace", "/elsewhere/workspace"},
      {"runs/r1/agents/a1/workspace", "runs/r1/agents/a1/workspace"},
  };
  for (const auto& [host, guest] : cases) EXPECT_EQ(layout.host_to_guest(host), guest) << host;
}

TEST(SandboxLayout, BuildersAppendOrReplace) {
  // Unset names pile up with duplicates, the node root is replaced by the last call, and each root
  // gets a fixed guest mount point.
  SandboxLayout layout = SandboxLayout::for_agent(agent_paths("/a"), "/b", "codex")
                             .with_unset_env("X")
                             .with_unset_env("X")
                             .with_node_root("/n1")
                             .with_node_root("/n2")
                             .with_codex_binary_root("/pkg", "/node_modules/.bin/codex")
                             .with_claude_plugin();
  EXPECT_EQ(layout.unset_env, (std::vector<std::string>{"X", "X"}));
  EXPECT_EQ(layout.node_host_root, std::filesystem::path("/n2"));
  EXPECT_EQ(layout.node_guest_root, "/sandbox-node");
  EXPECT_EQ(layout.binary_guest_root, "/sandbox-codex");
  EXPECT_EQ(layout.binary_entry, std::filesystem::path("/node_modules/.bin/codex"));
  EXPECT_EQ(layout.claude_plugin, "/plugin");
}

TEST(PathHelpers, ParentAndComponentEquality) {
  // parent_dir ignores a trailing slash and gives an empty path for the root and for a lone
  // relative name.
  EXPECT_EQ(parent_dir("/a/b/"), "/a");
  EXPECT_EQ(parent_dir("/"), "");
  EXPECT_EQ(parent_dir("a"), "");
  // same_components ignores trailing and doubled slashes but still tells a relative path from an
  // absolute one.
  EXPECT_TRUE(same_components("/usr/", "/usr"));
  EXPECT_TRUE(same_components("/usr//lib", "/usr/lib"));
  EXPECT_FALSE(same_components("usr", "/usr"));
}

}  // namespace
}  // namespace zorvane::sandbox
