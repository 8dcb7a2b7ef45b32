/*
 * Path helpers that work on the native bytes. They include a lexical normalizer that never touches
 * the filesystem, and UTF-8 checks on path text. Others find the running executable through /proc
 * and resolve paths against the current directory.
 */
#include "util/path.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace zorvane::util {

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts from repeated or trailing slashes are dropped along with ".", so "a//./b/"
    // becomes "a/b".
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // A ".." cancels the previous name. At the top of an absolute path it is dropped, so "/../x"
      // gives "/x". A relative path keeps it, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // When everything cancels out, "a/.." yields "." and "/.." yields "/".
  if (parts.empty()) {
    return std::filesystem::path(absolute ? "/" : ".");
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return std::filesystem::path(std::move(out));
}

std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& relative) {
  return base / relative;
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  // Valid UTF-8 bytes are returned unchanged; no conversion takes place.
  if (!utf8::is_valid(path.native())) {
    return std::nullopt;
  }
  return path.native();
}

std::string path_to_utf8_or_throw(const std::filesystem::path& path) {
  std::optional<std::string> text = path_to_utf8(path);
  if (!text) {
    throw Error("path contains invalid UTF-8 characters");
  }
  return std::move(*text);
}

namespace {

std::string read_link(const char* path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path, buffer.data(), buffer.size());
    if (length < 0) {
      throw IoError::last_os_error();
    }
    // readlink truncates silently and writes no terminator, so a result that fills the buffer may
    // be cut short; the buffer then doubles, from 256 to 512 and so on.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Whether `path` names the very file this process runs.
bool is_running_file(const std::string& path) {
  struct stat running {};
  struct stat named {};
  // Device and inode together identify the file, whichever name reaches it.
  return ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

}  // namespace

std::filesystem::path current_exe() {
  std::string text = read_link("/proc/self/exe");
  // Once the file was replaced (an upgrade, a rebuild) or removed, the kernel appends this to
  // the path it was started from. What stands at that path now is what a restart should run;
  // a file whose name really ends so is recognised by being the running one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted) && !is_running_file(text)) {
    text.resize(text.size() - kDeleted.size());
  }
  return std::filesystem::path(std::move(text));
}

std::filesystem::path absolute_from_current_dir(const std::filesystem::path& path) {
  // A relative path is joined to the current directory as given, without normalization.
  if (path.is_absolute()) return path;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) throw Error("failed to resolve current directory: " + os_error_text(error.value()));
  return current / path;
}

}  // namespace zorvane::util
