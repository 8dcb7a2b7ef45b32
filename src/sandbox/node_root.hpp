#pragma once

// Finding the Node.js installation and npm that a workspace's packages install with, and that
// a sandboxed agent mounts.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvane::sandbox {

// The first match of `name` on PATH (the sandbox's lookup: absolute entries only, since an empty
// or relative one would search the current folder); nothing when PATH is unset or none has it.
std::optional<std::filesystem::path> resolve_program(std::string_view name);

// The Node.js root of the first `node` on PATH that belongs to one.
std::optional<std::filesystem::path> resolve_node_root();

// The installation that holds a program: the longest leading part of its canonical path (below
// the file-system root, above the file itself) that has "bin/node". /opt/node/bin/node gives
// /opt/node, /usr/bin/node gives /usr.
std::optional<std::filesystem::path> node_root_for_path(const std::filesystem::path& program);

struct NpmCli {
  std::filesystem::path script;        // canonical path of the npm command-line script
  std::filesystem::path package_root;  // the npm package it belongs to
};

// The npm on PATH. Throws util::Error: "workspace has package-lock.json, but npm was not found
// in PATH", "failed to resolve npm executable '{}': {}", "npm executable does not belong to a
// complete npm installation: {}".
NpmCli resolve_npm_cli();

}  // namespace zorvane::sandbox
