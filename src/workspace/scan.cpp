/*
 * Walks the source folder through directory descriptors and records each regular file's size, mode
 * and modification time into FileStates, hashing and storing contents up to kMaxBlobBytes as
 * blobs. scan_dir opens the root and hands it to a Walker, which recurses through walk for folders
 * and calls record_file for files; the first folder that cannot be listed stops the whole walk,
 * and its message is returned. With a DigestCache, record_file takes a cached digest when the
 * file's ContentKey still matches and carries that entry into a fresh cache. It also adds digests
 * it computed, but only when the blob is in place and the file had settled. scan_dir swaps that
 * fresh cache in only when the walk succeeded.
 */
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

#include <chrono>

namespace zorvane::workspace {

namespace fs = std::filesystem;

namespace {

// Nanoseconds since the epoch as a 128-bit value, so seconds times 1'000'000'000 cannot overflow;
// a time before the epoch counts as 0.
json::Uint128 mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<json::Uint128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<json::Uint128>(st.st_mtim.tv_nsec);
}

// The same conversion for the status-change time, which both the ContentKey and settled use.
json::Uint128 ctime_ns_of(const struct stat& st) {
  if (st.st_ctim.tv_sec < 0) return 0;
  return static_cast<json::Uint128>(st.st_ctim.tv_sec) * 1'000'000'000u +
         static_cast<json::Uint128>(st.st_ctim.tv_nsec);
}

// A cached digest is reused only when all six parts are equal, so a file replaced by another inode
// or touched in any way is read again.
ContentKey key_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint32_t>(st.st_mode),
          mtime_ns_of(st),
          ctime_ns_of(st)};
}

// Wall-clock time on the same epoch as the file times, so it can be compared with ctime_ns_of; a
// clock before the epoch gives 0.
json::Uint128 now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<json::Uint128>(ns);
}

// Whether the file had settled before `read_start`: no later write can leave its key unchanged.
bool settled(const struct stat& st, json::Uint128 read_start, const DigestCache& cache) {
  // Both fractions zero points to a file system that keeps whole seconds, so the coarse margin
  // applies. Example with the 100 ms margin: ctime 1.95 s read at 2.00 s is not settled (2.05 >
  // 2.00), ctime 1.85 s is.
  const bool coarse = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
  const auto margin = static_cast<json::Uint128>((coarse ? cache.coarse_margin : cache.margin).count());
  return ctime_ns_of(st) + margin <= read_start;
}

std::string list_error(const fs::path& dir, int error_number) {
  return fmt::format("failed to read workspace dir '{}': {}", utf8::lossy(dir.string()),
                     util::os_error_text(error_number));
}

class Walker {
 public:
  Walker(const ScanOptions& options, FileStates& out, const DigestCache* cache, DigestCache* next)
      : options_(options), out_(out), cache_(cache), next_(next) {}

  // `fd` is the open folder at `dir`, `relative` its recorded path ("" for the source folder).
  std::optional<std::string> walk(util::UniqueFd fd, const fs::path& dir, const std::string& relative) {
    // The listing uses a duplicate because closedir closes the descriptor it was given, and `fd`
    // must stay open for fstatat and openat on the entries.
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
      // The recorded name is the lossy UTF-8 form, while `raw` keeps the exact bytes for the
      // system calls; an excluded name skips the entry and everything below it.
      const std::string name = utf8::lossy(raw);
      if (excluded_name(name)) continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      // An entry that vanished before fstatat is skipped; without following, a symbolic link shows
      // as a link, which neither branch below records.
      if (::fstatat(fd.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // skip_dir is compared with the whole recorded path, so only the recorder's own folder at
        // exactly that place is left out.
        if (path == options_.skip_dir) continue;
        // O_NOFOLLOW with O_DIRECTORY refuses a link or non-folder put in place since fstatat,
        // failing with ELOOP or ENOTDIR.
        util::UniqueFd child(::openat(fd.get(), raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          const int error_number = errno;
          // Gone or swapped for something else since it was looked at: not a folder any more.
          if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP) continue;
          // Any other failure to open, such as EACCES, ends the whole scan with this folder's
          // message.
          failure = list_error(dir / raw, error_number);
          break;
        }
        // The child descriptor is handed over; a failure from any depth ends this loop as well,
        // since the loop runs only while `failure` is empty.
        failure = walk(std::move(child), dir / raw, path);
      } else if (S_ISREG(st.st_mode) && path != options_.skip_file) {
        // Sockets, devices, FIFOs and links fall through both branches and are not recorded.
        record_file(fd.get(), raw, path, st);
      }
    }
    ::closedir(stream);
    return failure;
  }

 private:
  // Fills a FileState from the listing's stat, then from a fresh fstat of the opened file. A file
  // that can no longer be opened as regular, or whose read fails, gets no entry.
  void record_file(int dir_fd, const std::string& raw, const std::string& path, const struct stat& listed) {
    FileState state;
    state.size = static_cast<std::uint64_t>(listed.st_size);
    state.mode = listed.st_mode;
    state.mtime_ns = mtime_ns_of(listed);
    // Too large by its listed size: recorded with the reason and an empty digest, never opened.
    if (state.size > kMaxBlobBytes) {
      state.omitted = omitted_reason();
      out_[path] = std::move(state);
      return;
    }
    if (cache_) {
      const auto found = cache_->files.find(path);
      // On a key match the digest is reused and the entry is copied into the next cache, so it
      // survives into the following scan.
      if (found != cache_->files.end() && found->second.key == key_of(listed)) {
        state.sha256 = found->second.sha256;
        next_->files.emplace(path, found->second);
        out_[path] = std::move(state);
        return;
      }
    }
    // The clock is read before opening, so a file whose ctime lies a full margin before this
    // moment cannot have been written during the read without moving its key. It is only needed
    // when a next cache is collected.
    const json::Uint128 read_start = next_ ? now_ns() : 0;
    // Non-blocking and without following, checked again once open: a FIFO or link swapped in
    // since the listing is skipped, not waited on or followed.
    util::UniqueFd file(::openat(dir_fd, raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // A FIFO, link or other type swapped in since the listing fails to open or is not regular
    // here, and the file is left out.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.mode = st.st_mode;
    state.mtime_ns = mtime_ns_of(st);
    std::string bytes;
    try {
      // The buffer starts at the fstat size plus one, capped at the limit plus one. Example: a
      // 10-byte file gets 11 bytes, so reads return 10 and then 0 without the buffer growing.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(state.size, kMaxBlobBytes)) + 1);
      std::size_t filled = 0;
      // One byte past the limit tells a file that grew too long since its size was read.
      while (filled < kMaxBlobBytes + 1) {
        // A file that grew past its fstat size doubles the buffer, never beyond kMaxBlobBytes + 1.
        if (filled == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxBlobBytes + 1));
        const std::size_t got = util::read_some(file.get(), bytes.data() + filled, bytes.size() - filled);
        // A read of 0 bytes is taken as the end of the file.
        if (got == 0) break;
        filled += got;
      }
      bytes.resize(filled);
    } catch (const util::IoError&) {
      return;  // unreadable: absent from this scan
    }
    // More than the limit was read, so the file grew during the read: the size becomes at least
    // the bytes seen, and the content is omitted like an oversized file.
    if (bytes.size() > kMaxBlobBytes) {
      state.size = std::max<std::uint64_t>(state.size, bytes.size());
      state.omitted = omitted_reason();
      out_[path] = std::move(state);
      return;
    }
    state.sha256 = util::sha256_hex(bytes);
    const bool stored = store_blob(options_.blob_dir, state.sha256, bytes);
    // A digest enters the next cache only with its blob in place and a file that had settled
    // before read_start; otherwise the next scan reads the file again. The key comes from the
    // fstat taken right after opening.
    if (next_ && stored && settled(st, read_start, *next_)) {
      next_->files.emplace(path, CachedDigest{key_of(st), state.sha256});
    }
    out_[path] = std::move(state);
  }

  const ScanOptions& options_;
  FileStates& out_;
  const DigestCache* cache_;
  DigestCache* next_;
};

}  // namespace

// Matched exactly and case-sensitively; ".pyc" is a suffix match, so a folder named "x.pyc" is
// left out with everything below it.
bool excluded_name(std::string_view name) {
  return name == ".git" || name == ".venv" || name == "__pycache__" || name == "node_modules" ||
         name == ".pytest_cache" || name.ends_with(".pyc");
}

// The root is opened without O_NOFOLLOW, so a source_dir that is a link to a folder is walked;
// every level below is opened without following.
std::optional<std::string> scan_dir(const ScanOptions& options, FileStates& out, DigestCache* cache) {
  util::UniqueFd root(::open(options.source_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return list_error(options.source_dir, errno);
  }
  // Without a cache, no digest is reused or collected and read_start is never taken.
  if (!cache) return Walker(options, out, nullptr, nullptr).walk(std::move(root), options.source_dir, "");
  // The new cache starts empty with the old margins, so entries for files not seen in this scan
  // drop out.
  DigestCache next;
  next.margin = cache->margin;
  next.coarse_margin = cache->coarse_margin;
  auto failure = Walker(options, out, cache, &next).walk(std::move(root), options.source_dir, "");
  // On failure the caller's cache stays as it was, while `out` keeps whatever entries were
  // recorded before the failure.
  if (!failure) *cache = std::move(next);
  return failure;
}

// Purely lexical: no links are resolved. Example: outer /w with inner /w/rec/blobs gives
// "rec/blobs"; inner /w gives "." and inner /x gives "../x", and both of those return nullopt.
std::optional<std::string> relative_inside(const fs::path& outer, const fs::path& inner) {
  const fs::path relative = inner.lexically_relative(outer);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  std::string out;
  for (const fs::path& part : relative) {
    // Skips the empty part that a trailing separator yields, so "rec/" gives "rec" with no
    // trailing slash.
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += utf8::lossy(part.string());
  }
  return out;
}

}  // namespace zorvane::workspace
