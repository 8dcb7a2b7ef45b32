#pragma once

// Which HTML files of the workspace are entries of a Vite project, and the wait for a preview's
// dev server. Vite is never installed here: only the project's own node_modules/.bin/vite runs.

#include "app/previews/managed_child.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app::previews {

inline constexpr std::uint64_t kPackageManifestLimit = 2'097'152;
inline constexpr std::uint64_t kStartupLogShown = 16'384;

struct ViteProject {
  std::filesystem::path root;  // the folder holding the deciding package.json
  std::string relative_root;   // from the app root, "/"-separated; empty for the root itself
  std::string entry_path;      // "/" for the top index.html, else "/" and the encoded relative path
  std::optional<std::filesystem::path> vite;
};

// `file` (canonical, existing, inside `root`) as a Vite entry: an .html/.htm file (any case), not
// under the project's "public" folder, whose nearest folder up to `root` with a package.json
// naming "vite" in dependencies or devDependencies, or beside a vite.config.{ts,js,mts,mjs,cts,cjs},
// is the project. Nothing when it is none. Blocking. Throws util::Error "failed to read '{}': {}",
// "package manifest '{}' exceeds 2 MiB", "failed to parse '{}': {}".
std::optional<ViteProject> detect(const std::filesystem::path& root, const std::filesystem::path& file);

// node_modules/.bin/vite in `dir` or its nearest ancestor up to `root` that has one.
std::optional<std::filesystem::path> find_vite_executable(const std::filesystem::path& dir,
                                                          const std::filesystem::path& root);

// Polls GET `entry_path` on 127.0.0.1:`port` every 150 ms until a status from 200 to 399, for up
// to 30 s (each attempt reads only for the time left). Throws util::Error, the child stopped and
// the log's end added (startup_error): "Vite exited before the preview became ready ({status})",
// "Vite did not serve {entry_path} within 30 seconds", or the poll's own failure. Blocking.
void wait_until_ready(ManagedChild& child, std::uint16_t port, const std::string& entry_path);

// `message`, then a blank line and the trimmed last 16 KiB of the child's log when it holds any.
std::string startup_error(const std::string& message, const ManagedChild& child);

}  // namespace zorvane::app::previews
