#include "workspace/scan.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane::workspace {

namespace fs = std::filesystem;

namespace {

json::Uint128 mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<json::Uint128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<json::Uint128>(st.st_mtim.tv_nsec);
}

std::string list_error(const fs::path& dir, int error_number) {
  return fmt::format("failed to read workspace dir '{}': {}", utf8::lossy(dir.string()),
                     util::os_error_text(error_number));
}

class Walker {
 public:
  Walker(const ScanOptions& options, FileStates& out) : options_(options), out_(out) {}

  // `fd` is the open folder at `dir`, `relative` its recorded path ("" for the source folder).
  std::optional<std::string> walk(util::UniqueFd fd, const fs::path& dir, const std::string& relative) {
    const int listing = ::dup(fd.get());
    DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!stream) {
      const int error_number = errno;
      if (listing >= 0) ::close(listing);
      return list_error(dir, error_number);
    }
    std::optional<std::string> failure;
    while (!failure) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (!entry) break;  // a failed read of entries ends the listing like its end
      const std::string raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      const std::string name = utf8::lossy(raw);
      if (excluded_name(name)) continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      if (::fstatat(fd.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (path == options_.skip_dir) continue;
        util::UniqueFd child(::openat(fd.get(), raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          const int error_number = errno;
          // Gone or swapped for something else since it was looked at: not a folder any more.
          if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP) continue;
          failure = list_error(dir / raw, error_number);
          break;
        }
        failure = walk(std::move(child), dir / raw, path);
      } else if (S_ISREG(st.st_mode) && path != options_.skip_file) {
        record_file(fd.get(), raw, path, st);
      }
    }
    ::closedir(stream);
    return failure;
  }

 private:
  void record_file(int dir_fd, const std::string& raw, const std::string& path, const struct stat& listed) {
    FileState state;
    state.size = static_cast<std::uint64_t>(listed.st_size);
    state.mode = listed.st_mode;
    state.mtime_ns = mtime_ns_of(listed);
    if (state.size > kMaxBlobBytes) {
      state.omitted = omitted_reason();
      out_[path] = std::move(state);
      return;
    }
    // Non-blocking and without following, checked again once open: a FIFO or link swapped in
    // since the listing is skipped, not waited on or followed.
    util::UniqueFd file(::openat(dir_fd, raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.mode = st.st_mode;
    state.mtime_ns = mtime_ns_of(st);
    std::string bytes;
    try {
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(state.size, kMaxBlobBytes)) + 1);
      std::size_t filled = 0;
      // One byte past the limit tells a file that grew too long since its size was read.
      while (filled < kMaxBlobBytes + 1) {
        if (filled == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxBlobBytes + 1));
        const std::size_t got = util::read_some(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got == 0) break;
        filled += got;
      }
      bytes.resize(filled);
    } catch (const util::IoError&) {
      return;  // unreadable: absent from this scan
    }
    if (bytes.size() > kMaxBlobBytes) {
      state.size = std::max<std::uint64_t>(state.size, bytes.size());
      state.omitted = omitted_reason();
      out_[path] = std::move(state);
      return;
    }
    state.sha256 = util::sha256_hex(bytes);
    store_blob(options_.blob_dir, state.sha256, bytes);
    out_[path] = std::move(state);
  }

  const ScanOptions& options_;
  FileStates& out_;
};

}  // namespace

bool excluded_name(std::string_view name) {
  return name == ".git" || name == ".venv" || name == "__pycache__" || name == "node_modules" ||
         name == ".pytest_cache" || name.ends_with(".pyc");
}

std::optional<std::string> scan_dir(const ScanOptions& options, FileStates& out) {
  util::UniqueFd root(::open(options.source_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return list_error(options.source_dir, errno);
  }
  return Walker(options, out).walk(std::move(root), options.source_dir, "");
}

std::optional<std::string> relative_inside(const fs::path& outer, const fs::path& inner) {
  const fs::path relative = inner.lexically_relative(outer);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  std::string out;
  for (const fs::path& part : relative) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += utf8::lossy(part.string());
  }
  return out;
}

}  // namespace zorvane::workspace
