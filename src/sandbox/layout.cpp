/*
 * Builds and queries SandboxLayout values with component-wise path arithmetic. for_agent places
 * home and children beside the runtime directory. The rvalue-qualified builders fill in optional
 * parts and move the value out, so they chain on a temporary. host_to_guest maps a host path by
 * the agent directory it begins with.
 */
#include "sandbox/layout.hpp"

#include <utility>

namespace zorvane::sandbox {

namespace fs = std::filesystem;

namespace {

// Drops empty pieces (a trailing separator) and "." but keeps ".." and the root "/" piece, so
// "/a/./b/" gives "/", "a", "b".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& piece : path) {
    const std::string text = piece.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The components of `path` after `prefix`, or nothing when `prefix` is not a whole-component
// prefix of it.
std::optional<std::vector<std::string>> strip_prefix(const fs::path& path, const fs::path& prefix) {
  // Whole components only: "/a/homer" does not start with "/a/home", and an exact match leaves an
  // empty remainder.
  if (path.is_absolute() != prefix.is_absolute()) return std::nullopt;
  std::vector<std::string> whole = components(path);
  const std::vector<std::string> head = components(prefix);
  if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin())) return std::nullopt;
  whole.erase(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return whole;
}

}  // namespace

fs::path parent_dir(const fs::path& path) {
  // Trailing separators leave an empty filename, so they are peeled off first and "a/b/" behaves
  // like "a/b"; a bare root or empty path has no parent.
  fs::path trimmed = path;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return {};
  return trimmed.parent_path();
}

bool same_components(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

SandboxLayout SandboxLayout::for_agent(const vocabulary::AgentPaths& paths, fs::path host_binary,
                                       const std::string& guest_binary_name) {
  const fs::path agent_dir = parent_dir(paths.runtime_dir);
  SandboxLayout layout;
  layout.host_home = agent_dir / "sandbox-home";
  layout.host_children = agent_dir / "children";
  layout.host_binary = std::move(host_binary);
  layout.guest_binary = "/sandbox-bin/" + guest_binary_name;
  return layout;
}

SandboxLayout SandboxLayout::with_node_root(fs::path root) && {
  node_host_root = std::move(root);
  node_guest_root = "/sandbox-node";
  return std::move(*this);
}

SandboxLayout SandboxLayout::with_claude_plugin() && {
  claude_plugin = "/plugin";
  return std::move(*this);
}

SandboxLayout SandboxLayout::with_codex_binary_root(fs::path root, fs::path entry) && {
  binary_guest_root = "/sandbox-codex";
  binary_host_root = std::move(root);
  binary_entry = std::move(entry);
  return std::move(*this);
}

SandboxLayout SandboxLayout::with_unset_env(std::string name) && {
  unset_env.push_back(std::move(name));
  return std::move(*this);
}

fs::path SandboxLayout::host_to_guest(const fs::path& host) const {
  // The agent directory is recovered as the parent of host_home, matching for_agent. The prompt
  // file is tested first because it lies under runtime and would otherwise map to
  // /runtime/system_prompt.md.
  const fs::path agent_dir = host_home.has_relative_path() ? parent_dir(host_home) : host_home;
  if (same_components(host, agent_dir / "runtime" / "system_prompt.md")) return guest_system_prompt;
  const std::pair<fs::path, const std::string*> prefixes[] = {
      {host_home, &guest_home},
      {host_children, &guest_agents},
      {agent_dir / "workspace", &guest_workspace},
      {agent_dir / "logs", &guest_logs},
      {agent_dir / "runtime", &guest_runtime},
  };
  for (const auto& [prefix, guest] : prefixes) {
    if (auto rest = strip_prefix(host, prefix)) {
      fs::path out = *guest;
      for (const std::string& piece : *rest) out /= piece;
      return out;
    }
  }
  return host;
}

}  // namespace zorvane::sandbox
