// A path a sandboxed agent's program reports (a hook's transcript path) as the host reads it. A
// path under one of the sandbox's folders maps below that folder's host directory, never above it
// and never to another place by an absolute remainder, the rest of its components kept in order;
// any other path, and every path of an agent that is not sandboxed, comes back as it was.

#include "provider/common/helpers.hpp"

#include <algorithm>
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
namespace provider = zorvane::provider;

provider::AgentContext make_context(bool sandboxed) {
  provider::AgentContext context;
  context.paths.workspace_dir = "/h/workspace";
  context.paths.runtime_dir = "/h/agent/runtime";
  context.paths.log_file = "/h/agent/logs/agent.log";
  context.paths.agent_home_dir = "/h/agent/home";
  context.settings.sandboxed = sandboxed;
  return context;
}

// The non-empty components of a path.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const provider::AgentContext sandboxed = make_context(true);
  static const provider::AgentContext plain = make_context(false);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // no path holds one

  if (provider::map_sandbox_path(plain, text) != fs::path(text)) std::abort();

  const fs::path mapped = provider::map_sandbox_path(sandboxed, text);
  const std::pair<std::string_view, fs::path> folders[] = {{"/home/agent/", provider::sandbox_home_dir(sandboxed)},
                                                           {"/workspace/", "/h/workspace"},
                                                           {"/runtime/", "/h/agent/runtime"},
                                                           {"/logs/", "/h/agent/logs"}};
  for (const auto& [prefix, base] : folders) {
    if (!std::string_view(text).starts_with(prefix)) continue;
    // What follows the prefix, whatever separators stood between.
    const std::size_t rest = std::min(text.find_first_not_of('/', prefix.size()), text.size());
    const std::vector<fs::path> kept = components(fs::path(text.substr(rest)));
    std::vector<fs::path> expected = components(base);
    expected.insert(expected.end(), kept.begin(), kept.end());
    if (components(mapped) != expected) std::abort();
    return 0;
  }
  if (mapped != fs::path(text)) std::abort();
  return 0;
}
