/*
 * Finds the host folder of extra programs and libraries the sandbox mounts, and keeps it clear of
 * the home directory. detect_sandbox_deps_root locates bwrap and socat with find_program when
 * nothing is set explicitly. program_prefix_root turns each into an installation prefix, and only
 * prefixes outside "/" and "/usr" are kept. The chosen prefix goes to refuse_home, which compares
 * it with HOME by components through within.
 */
#include "sandbox/deps_root.hpp"

#include "sandbox/find_program.hpp"
#include "sandbox/layout.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace zorvane::sandbox {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies beneath it, compared component by component after lexical
// normalization, so "/home/u/x" is within "/home/u" but "/home/uu" is not; empty components of
// `outer`, which a trailing separator leaves, are skipped.
bool within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.lexically_normal();
  auto b = outer.lexically_normal();
  auto i = a.begin();
  for (auto j = b.begin(); j != b.end(); ++j, ++i) {
    if (j->empty()) continue;
    if (i == a.end() || *i != *j) return false;
  }
  return true;
}

// A prefix that is, holds or lies in the home directory would put the user's files (keys,
// tokens, shell history) inside the sandbox.
void refuse_home(const fs::path& root, std::string_view program) {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return;
  fs::path home_path(home);
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home_path, ec);
  // Both the literal HOME and its canonical form are tried, so a home reached through a symlink is
  // still caught; when canonicalization fails the literal path is simply checked twice.
  for (const fs::path& h : {home_path, ec ? home_path : canonical_home}) {
    if (within(root, h) || within(h, root)) {
      throw util::Error(std::string(program) + " root " + utf8::lossy_path(root) +
                        " would expose the home directory in the sandbox; set sandbox.deps_root in world.toml "
                        "explicitly.");
    }
  }
}

}  // namespace

fs::path program_prefix_root(const fs::path& program) {
  char buffer[PATH_MAX];
  // realpath resolves every symlink, so a link /usr/local/bin/bwrap pointing at /opt/bw/bin/bwrap
  // yields the prefix /opt/bw.
  if (!::realpath(program.c_str(), buffer)) {
    throw util::Error("failed to canonicalize " + utf8::lossy_path(program) + ": " + util::os_error_text(errno));
  }
  const fs::path canonical(buffer);
  if (!canonical.has_relative_path())
    throw util::Error("failed to find parent directory for " + utf8::lossy_path(canonical));
  const fs::path bin = canonical.parent_path();
  if (!bin.has_relative_path()) return "/";
  return bin.parent_path();
}

bool non_system_prefix(const fs::path& path) { return !same_components(path, "/") && !same_components(path, "/usr"); }

std::optional<fs::path> detect_sandbox_deps_root(const world::SandboxConfig& config, bool needs_socat) {
  // An explicit setting or SANDBOX_DEPS_ROOT is returned as given, without the home check that
  // only detected prefixes get.
  if (config.deps_root) return *config.deps_root;
  if (const char* env = std::getenv("SANDBOX_DEPS_ROOT")) return fs::path(env);
  if (!needs_socat) return std::nullopt;
  const fs::path bwrap = find_program("bwrap", kBwrapLabel);
  const fs::path socat = find_program("socat", kSocatLabel);
  const fs::path bwrap_root = program_prefix_root(bwrap);
  const fs::path socat_root = program_prefix_root(socat);
  const bool b = non_system_prefix(bwrap_root);
  const bool s = non_system_prefix(socat_root);
  std::optional<fs::path> root;
  std::string_view program;
  if (b && s) {
    if (!same_components(bwrap_root, socat_root)) {
      throw util::Error(
          "bwrap and socat are in different non-system prefixes; set sandbox.deps_root in world.toml explicitly.\n"
          "  bwrap root: " +
          utf8::lossy_path(bwrap_root) + "\n  socat root: " + utf8::lossy_path(socat_root));
    }
    root = bwrap_root;
    program = "bwrap";
  } else if (b) {
    root = bwrap_root;
    program = "bwrap";
  } else if (s) {
    root = socat_root;
    program = "socat";
  }
  if (root) refuse_home(*root, program);
  return root;
}

}  // namespace zorvane::sandbox
