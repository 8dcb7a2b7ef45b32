// The paths and environment values a sandboxed agent names through its sandbox roots. A path or
// value that begins with a root maps below that root's host directory (never above it, never to
// another place by an absolute remainder), the rest of its components kept in order; any other
// comes back unchanged. Mapping never throws.

#include "agent_control/resources/sandbox_paths.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace resources = zorvane::agent_control::resources;

const resources::AgentControlConfig& config() {
  static const resources::AgentControlConfig made = [] {
    resources::AgentControlConfig config(zorvane::daemon_api::paths::DaemonPaths::from_roots("/h/run", "/h/state"));
    config.children_dir = "/h/children";
    config.controlled_workspace = "/h/workspace";
    config.runtime_dir = "/h/runtime";
    config.sandbox_home = "/h/sandbox-home";
    return config;
  }();
  return made;
}

// Each root in the order the mapping tries them, with its host directory.
std::vector<std::pair<std::string, fs::path>> roots() {
  return {{"/agents", config().children_dir},
          {"/workspace", config().controlled_workspace},
          {"/runtime", config().runtime_dir},
          {"/home/agent", config().sandbox_home}};
}

// The non-empty components after the first `skip` non-empty ones.
std::vector<fs::path> components_after(const fs::path& path, std::size_t skip) {
  std::vector<fs::path> rest;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    rest.push_back(part);
  }
  return rest;
}

std::size_t component_count(const fs::path& path) { return components_after(path, 0).size(); }

void check_path(const fs::path& path) {
  const fs::path mapped = resources::map_sandbox_path(path, config());
  for (const auto& [root, host] : roots()) {
    if (!resources::starts_with_components(path, root)) continue;
    if (!resources::starts_with_components(mapped, host)) std::abort();
    if (components_after(mapped, component_count(host)) != components_after(path, component_count(root))) {
      std::abort();
    }
    return;
  }
  if (mapped != path) std::abort();
}

void check_value(const std::string& value) {
  const std::string mapped = resources::map_sandbox_value(value, config());
  for (const auto& [root, host] : roots()) {
    if (value != root && !value.starts_with(root + "/")) continue;
    if (!resources::starts_with_components(mapped, host)) std::abort();
    // What followed the root follows the host directory, whatever separators stood between.
    const std::string_view rest = std::string_view(value).substr(root.size());
    const std::string_view after = std::string_view(rest).substr(std::min(rest.find_first_not_of('/'), rest.size()));
    if (!mapped.ends_with(after)) std::abort();
    return;
  }
  if (mapped != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // no path or environment value holds one
  check_path(text);
  check_value(text);
  return 0;
}
