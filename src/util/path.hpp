#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::util {

// The path with ".", empty components and trailing separators removed and each ".." folded into
// the component before it, without touching the file system. ".." at the root stays at the root;
// leading ".." of a relative path are kept. An empty result is ".".
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// `base` joined with `relative`; an absolute `relative` replaces `base`.
std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& relative);

inline bool is_absolute(const std::filesystem::path& path) { return path.is_absolute(); }

// The path made absolute against the current directory; an absolute one as it is. Throws Error
// "failed to resolve current directory: {}".
std::filesystem::path absolute_from_current_dir(const std::filesystem::path& path);

// The path's text when it is valid UTF-8; nothing otherwise.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path's text; throws Error "path contains invalid UTF-8 characters" when it is not UTF-8.
std::string path_to_utf8_or_throw(const std::filesystem::path& path);

// The path the running executable was started from (from /proc/self/exe), also after the file
// there was replaced or removed: a long-lived process restarts whatever stands there now.
// Throws IoError.
std::filesystem::path current_exe();

}  // namespace zorvane::util
