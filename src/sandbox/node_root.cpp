/*
 * Finds programs on PATH and the installations they belong to. resolve_program and
 * resolve_node_root both walk sandbox::programs_on_path, and node_root_for_path turns a node
 * binary's canonical path into its installation root. resolve_npm_cli finds npm's package folder
 * from its resolved script, and throws where the lookups come back empty.
 */
#include "sandbox/node_root.hpp"

#include "sandbox/find_program.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zorvane::sandbox {

namespace fs = std::filesystem;

namespace {

using util::names_regular_file;

}  // namespace

std::optional<fs::path> resolve_program(std::string_view name) {
  std::vector<fs::path> found = sandbox::programs_on_path(name);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<fs::path> resolve_node_root() {
  for (const fs::path& node : sandbox::programs_on_path("node")) {
    // A node that belongs to no installation is skipped, so a later PATH entry can still give the
    // root.
    if (auto root = node_root_for_path(node)) return root;
  }
  return std::nullopt;
}

std::optional<fs::path> node_root_for_path(const fs::path& program) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const std::vector<fs::path> parts(canonical.begin(), canonical.end());
  const std::size_t n = parts.size();
  if (n < 3) return std::nullopt;
  // k is the number of leading components kept, tried from longest to shortest. Stopping at 2
  // keeps the root and at least one name, so '/' itself is never tried. For /opt/node/bin/node (5
  // parts), k=4 tests /opt/node/bin/bin/node and k=3 finds /opt/node/bin/node.
  for (std::size_t k = n - 1; k >= 2; --k) {
    fs::path root;
    for (std::size_t i = 0; i < k; ++i) root /= parts[i];
    if (names_regular_file(root / "bin" / "node")) return root;
  }
  return std::nullopt;
}

NpmCli resolve_npm_cli() {
  const std::optional<fs::path> npm = resolve_program("npm");
  if (!npm) throw util::Error("workspace has package-lock.json, but npm was not found in PATH");
  std::error_code ec;
  const fs::path script = fs::canonical(*npm, ec);
  if (ec) {
    throw util::Error(fmt::format("failed to resolve npm executable '{}': {}", utf8::lossy(npm->string()),
                                  util::os_error_text(ec.value())));
  }
  // The script's folder's parent must hold package.json. The equality checks reject a script that
  // is at the file-system root or just below it.
  const fs::path bin = script.parent_path();
  const fs::path root = bin.parent_path();
  if (bin == script || root == bin || !names_regular_file(root / "package.json")) {
    throw util::Error(
        fmt::format("npm executable does not belong to a complete npm installation: {}", utf8::lossy(script.string())));
  }
  return NpmCli{script, root};
}

}  // namespace zorvane::sandbox
