/*
 * Lays out an agent folder under a temporary directory and derives agent paths, fixed settings and
 * contexts from it for provider tests. The root is canonicalized so paths built from it compare
 * equal to resolved ones. sandboxed adds a SandboxLayout built from the same paths and marks the
 * settings sandboxed.
 */
#include "agent_fixture.hpp"
#include "sandbox/layout.hpp"

namespace zorvane::provider::test {

namespace fs = std::filesystem;

// dir_ is declared before root_, so it already exists when root_ is initialised from it.
AgentFolder::AgentFolder() : root_(fs::canonical(dir_.path()) / "agent") {
  fs::create_directories(root_ / "runtime");
  fs::create_directories(root_ / "logs");
  fs::create_directories(root_ / "workspace");
  fs::create_directories(root_ / "home");
}

vocabulary::AgentPaths AgentFolder::paths() const {
  // Braced initialisation assigns these by position, so their order must follow AgentPaths' own
  // order.
  return {root_ / "workspace",          root_ / "runtime" / "system_prompt.md",
          root_ / "manifest.json",      root_ / "session",
          root_ / "transcripts",        root_ / "runtime",
          root_ / "logs" / "agent.log", root_ / "home"};
}

AgentSettings AgentFolder::settings() const {
  AgentSettings settings;
  settings.model = "model-x";
  settings.permission_mode = "auto";
  settings.initial_prompt = "start here";
  settings.lifecycle_prompt = "reset soon";
  settings.auto_continue_prompt = "keep going";
  return settings;
}

AgentContext AgentFolder::context() const { return {paths(), settings(), std::nullopt}; }

AgentContext AgentFolder::sandboxed(const std::string& guest_name, const fs::path& host_binary) const {
  AgentContext context{paths(), settings(), sandbox::SandboxLayout::for_agent(paths(), host_binary, guest_name)};
  context.settings.sandboxed = true;
  return context;
}

// Keeps only the names, in the order they appear in env.
std::vector<std::string> env_names(const EnvPairs& env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  return names;
}

}  // namespace zorvane::provider::test
