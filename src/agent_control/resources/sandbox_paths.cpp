/*
 * Maps the four sandbox roots to their host directories and confines the paths an agent names to
 * the places it owns on the host. Matching goes by whole path components through
 * starts_with_components, so "/workspacex" never matches "/workspace". map_sandbox_path and
 * map_sandbox_value rewrite the first root that matches. The checks then run on the mapped host
 * path: ensure_nested_agent_dir by lexical parts and lstat, resolve_nested_run_file by
 * canonicalization. Failures are raised as util::Error carrying system texts from the error code
 * or errno.
 */
#include "agent_control/resources/sandbox_paths.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace zorvane::agent_control::resources {

namespace fs = std::filesystem;

namespace {

// The roots in the order they are tried, each with its host directory.
std::array<std::pair<fs::path, const fs::path*>, 4> sandbox_roots(const AgentControlConfig& config) {
  // The four roots differ in their first name after '/', so any path matches at most one; the host
  // pointers point into config and must not outlive it.
  return {{{"/agents", &config.children_dir},
           {"/workspace", &config.controlled_workspace},
           {"/runtime", &config.runtime_dir},
           {"/home/agent", &config.sandbox_home}}};
}

// What is left of `path` after `prefix` (which it starts with as whole components).
fs::path remainder_after(const fs::path& path, const fs::path& prefix) {
  // Skips as many non-empty components of path as prefix has, passing over path's empty ones the
  // same way starts_with_components does; nothing is compared here, so the caller must already
  // know the prefix matches.
  auto part = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it) {
    if (it->empty()) continue;
    while (part != path.end() && part->empty()) ++part;
    ++part;
  }
  fs::path rest;
  for (; part != path.end(); ++part) {
    // Empty components from a trailing separator are dropped: "/workspace/a/" leaves "a", and
    // "/workspace/" leaves an empty path.
    if (!part->empty()) rest /= *part;
  }
  return rest;
}

std::string system_text(const std::error_code& error) { return util::os_error_text(error.value()); }

}  // namespace

// "/workspace/a" starts with both "/workspace" and "/workspace/", but "/workspacex" does not; a
// relative "workspace/a" fails because its first part is not "/", and an empty prefix matches
// every path.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto part = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    while (part != path.end() && part->empty()) ++part;
    // Parts are compared without normalization, so "/workspace/../etc" still starts with
    // "/workspace"; the checks below reject ".." or compare canonical paths for this reason.
    if (part == path.end() || *part != *it) return false;
    ++part;
  }
  return true;
}

fs::path map_sandbox_path(const fs::path& path, const AgentControlConfig& config) {
  for (const auto& [root, host] : sandbox_roots(config)) {
    if (starts_with_components(path, root)) {
      const fs::path rest = remainder_after(path, root);
      // An exact root maps to the host directory itself; otherwise the remainder is joined, e.g.
      // "/runtime/sock" with runtime_dir /h/a/runtime gives /h/a/runtime/sock.
      return rest.empty() ? *host : *host / rest;
    }
  }
  // Unmatched paths, relative ones included, come back as given, so callers that need confinement
  // check the result themselves.
  return path;
}

std::string map_sandbox_value(const std::string& value, const AgentControlConfig& config) {
  for (const auto& [root, host] : sandbox_roots(config)) {
    const std::string& name = root.native();
    if (value == name) return host->native();
    // Plain text comparison: "/workspace" gives the host directory, "/workspace/x" gives host/x,
    // and "/workspacex" falls through to the next root.
    if (value.size() > name.size() && value.compare(0, name.size(), name) == 0 && value[name.size()] == '/') {
      // Every separator after the root goes: an absolute remainder would replace the host directory.
      const std::size_t rest = value.find_first_not_of('/', name.size());
      // "/workspace//a" skips both slashes to "a"; "/workspace/" leaves an empty remainder, which
      // yields the host directory with a trailing separator.
      return (*host / (rest == std::string::npos ? std::string() : value.substr(rest))).native();
    }
  }
  return value;
}

void ensure_nested_agent_dir(const fs::path& host_dir, const AgentControlConfig& config) {
  if (!starts_with_components(host_dir, config.children_dir)) {
    throw util::Error("nested agent directory must live under the dedicated /agents root");
  }
  // Only plain names may follow children_dir: "." is ignored, ".." or any root part is refused,
  // and at least one name is required, so children_dir itself or "children/." is refused.
  const fs::path rest = remainder_after(host_dir, config.children_dir);
  bool named = false;
  for (const fs::path& part : rest) {
    if (part == ".") continue;
    if (part == ".." || part.has_root_name() || part.has_root_directory()) {
      throw util::Error("nested agent directory must name a child below /agents");
    }
    named = true;
  }
  if (!named) throw util::Error("nested agent directory must name a child below /agents");
  std::error_code error;
  // Only children_dir is created here, before the walk; the parts below it are only inspected.
  fs::create_directories(config.children_dir, error);
  if (error) {
    throw util::Error("failed to create nested agent root " + utf8::lossy_path(config.children_dir) + ": " +
                      system_text(error));
  }
  fs::path walked = config.children_dir;
  // Each prefix below children_dir is lstat'ed in turn, and a missing part is skipped rather than
  // ending the walk. Any existing part that is a symbolic link is refused, e.g. children/a/b fails
  // at children/a when a is a link.
  for (const fs::path& part : rest) {
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      throw util::Error("failed to inspect nested agent directory " + utf8::lossy_path(walked) + ": " +
                        util::os_error_text(errno));
    }
    if (S_ISLNK(info.st_mode)) {
      throw util::Error("nested agent directory may not traverse symlink " + utf8::lossy_path(walked));
    }
  }
}

fs::path canonical_or_throw(const fs::path& path, const std::string& failure) {
  std::error_code error;
  // The error_code overload turns a missing path or a failed resolution into a util::Error with
  // the given text, instead of a filesystem_error.
  fs::path canonical = fs::canonical(path, error);
  if (error) throw util::Error(failure + " " + utf8::lossy_path(path) + ": " + system_text(error));
  return canonical;
}

fs::path resolve_nested_run_file(const fs::path& sandbox_path, const AgentControlConfig& config) {
  const fs::path host = map_sandbox_path(sandbox_path, config);
  // The name is checked on the mapped path as given; the location is checked on its canonical form
  // below.
  if (host.filename().native() != "run.json") throw util::Error("nested run file must end in run.json");
  const fs::path workspace = canonical_or_throw(config.controlled_workspace, "failed to resolve controlled workspace");
  fs::path run_file = canonical_or_throw(host, "failed to resolve nested run file");
  // Both sides are canonical, so a link in the workspace that points outside it is refused.
  if (!starts_with_components(run_file, workspace)) throw util::Error("nested run file must live under /workspace");
  return run_file;
}

}  // namespace zorvane::agent_control::resources
