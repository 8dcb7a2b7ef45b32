#pragma once

// File helpers of the providers. Every helper takes the trusted folder `below` the path lies in,
// when it lies in one a sandboxed agent can write (see AgentRoots): below it no symbolic link is
// followed, and files are replaced by rename, so a link the agent planted can neither redirect a
// write nor have a user's file read or overwritten. Failures throw ProviderError (Io, or
// InvalidConfig "{} has no parent directory").

#include "provider/common/context.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvane::provider {

using Below = std::optional<std::filesystem::path>;

// The folders of an agent that its sandboxed program can write: the sandbox home, the runtime,
// log and transcript folders.
struct AgentRoots {
  std::vector<std::filesystem::path> roots;
  // The first root that holds `path` (lexically), if any.
  Below root_for(const std::filesystem::path& path) const;
};
AgentRoots agent_roots(const AgentContext& context);

// Creates the folder and its missing parents (`mode` for new ones, less the creation mask; with
// `exact`, new and existing ones get exactly `mode`).
void create_dir(const std::filesystem::path& path, const Below& below, mode_t mode = 0777, bool exact = false);

// Replaces the file whole after creating its parent: default bits (0666 less the mask), 0755
// exactly, or 0600 exactly.
void write_file(const std::filesystem::path& path, std::string_view bytes, const Below& below);
void write_executable_file(const std::filesystem::path& path, std::string_view bytes, const Below& below);
void write_private_file(const std::filesystem::path& path, std::string_view bytes, const Below& below);
// Pretty JSON (two-space indentation, keys in byte order) and a line feed.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value, const Below& below,
                     bool private_file = false);

// Makes `link` a symbolic link to `source` (the text as given), replacing what stood there.
void symlink_or_copy_file(const std::filesystem::path& source, const std::filesystem::path& link, const Below& below);

// Makes `link` a link to the folder `target` (created), unless a non-empty folder stands there.
void project_dir(const std::filesystem::path& target, const std::filesystem::path& link, const Below& below);

// Copies a file (contents and permission bits) or a folder tree from a trusted `source` to
// `destination`; with `private_files`, copied files are 0600.
void copy_path(const std::filesystem::path& source, const std::filesystem::path& destination, const Below& below,
               bool private_files = false);
// copy_path when the source exists; nothing otherwise.
void copy_if_exists(const std::filesystem::path& source, const std::filesystem::path& destination, const Below& below,
                    bool private_files = false);

// The file's bytes; nothing when it is missing, unreadable, or (below a root) a link.
std::optional<std::string> read_file_if_readable(const std::filesystem::path& path, const Below& below);
// True for a regular file, reached without following links below the root.
bool is_regular_file(const std::filesystem::path& path, const Below& below);

}  // namespace zorvane::provider
