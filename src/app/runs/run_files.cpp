/*
 * Opens and reads files for the browser. A run's file is located by run::locate_artifact and
 * refused when it lies outside the run or is an agent's private file; a root file is made
 * canonical and checked to lie below the root. Both are then opened through util::open_file_within
 * beneath their folder, and every failure is rethrown as util::Error with text a client sees,
 * worded by OpenFor. The returned OpenFile carries the fd and the status read at open, which
 * read_file_chunk and read_image use afterwards.
 */
#include "app/runs/run_files.hpp"

#include "app/workspace/content.hpp"
#include "run/artifact_path.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorvane::app::runs {

namespace stdfs = std::filesystem;

namespace {

// Lossy UTF-8, so a path with invalid bytes can still appear in an error text.
std::string shown(const stdfs::path& path) { return utf8::lossy(path.native()); }

std::string open_failure(OpenFor purpose, const stdfs::path& path, const std::string& reason) {
  if (purpose == OpenFor::Image) return "failed to stat " + shown(path) + ": " + reason;
  return "failed to open '" + shown(path) + "': " + reason;
}

// Only util::IoError is translated; the canonical path kept in the OpenFile names the file in
// later read errors.
workspace::OpenFile opened_beneath(const stdfs::path& root, const stdfs::path& canonical, OpenFor purpose) {
  try {
    util::OpenedFile opened = util::open_file_within(root, canonical);
    return workspace::OpenFile{.canonical = canonical, .fd = std::move(opened.fd), .status = opened.status};
  } catch (const util::IoError& error) {
    throw util::Error(open_failure(purpose, canonical, error.what()));
  }
}

}  // namespace

RunFolder load_run_folder(const stdfs::path& run_file) {
  // load_run_detail runs first, so its errors win; real_dir stays empty until canonical_run_dir
  // succeeds.
  RunFolder folder{.detail = run_discovery::load_run_detail(run_file), .real_dir = {}};
  try {
    folder.real_dir = run::canonical_run_dir(run_file);
  } catch (const util::IoError& error) {
    // The real folder could not be had, so the error names the folder text the record gives.
    throw util::Error(open_failure(OpenFor::Chunk, stdfs::path(folder.detail.run_dir), error.what()));
  }
  return folder;
}

// Loads the run record on every call; a caller opening many files can load one RunFolder and use
// the other overload.
workspace::OpenFile open_run_file(const stdfs::path& run_file, const std::string& client_path, OpenFor purpose) {
  return open_run_file(load_run_folder(run_file), client_path, purpose);
}

workspace::OpenFile open_run_file(const RunFolder& folder, const std::string& client_path, OpenFor purpose) {
  const std::string outside = "path '" + client_path + "' is outside the run directory";
  const stdfs::path& run_dir = folder.real_dir;
  const stdfs::path requested(client_path);
  run::ArtifactPath artifact;
  try {
    artifact = run::locate_artifact(run_dir, requested);
  } catch (const util::IoError& error) {
    // Unresolvable: whether it would lie outside is told by its text, never by probing there.
    if (!run::lexically_inside(run_dir, requested)) throw util::Error(outside);
    // Names the path as it would be opened, normalized by text alone: "a/../b.txt" under /r reads
    // /r/b.txt.
    const stdfs::path lexical = (requested.is_absolute() ? requested : run_dir / requested).lexically_normal();
    throw util::Error(open_failure(purpose, lexical, error.what()));
  }
  // Outside is tested before private, so a path that is both reports outside.
  if (artifact.place == run::ArtifactPlace::Outside) throw util::Error(outside);
  if (artifact.place == run::ArtifactPlace::Private) throw util::Error("artifact is an agent's private file");
  return opened_beneath(run_dir, artifact.canonical, purpose);
}

workspace::OpenFile open_root_file(const stdfs::path& root, const std::string& client_path) {
  std::error_code ec;
  // An absolute client_path replaces root in the join. canonical follows links, so a link inside
  // the root that points outside resolves outside and is refused below.
  const stdfs::path canonical = stdfs::canonical(root / stdfs::path(client_path), ec);
  if (ec) throw util::Error("root file path: " + util::os_error_text(ec.value()));
  if (!util::relative_below(root, canonical)) throw util::Error("root file is outside the app root");
  struct stat status {};
  // A directory or FIFO is reported as not found instead of being opened.
  if (::stat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw util::Error("root file not found: " + shown(canonical));
  }
  return opened_beneath(root, canonical, OpenFor::Chunk);
}

FileChunk read_file_chunk(const workspace::OpenFile& file, std::string reported, std::uint64_t offset,
                          std::optional<std::uint64_t> limit) {
  workspace::FileWindow window;
  try {
    // read_window does the offset and limit work; its errors are prefixed with the canonical path.
    window = workspace::read_window(file, offset, limit);
  } catch (const util::Error& error) {
    throw util::Error("failed to read '" + shown(file.canonical) + "': " + error.what());
  }
  return FileChunk{.path = std::move(reported),
                   .size = window.size,
                   .offset = window.offset,
                   .length = window.length,
                   .eof = window.eof,
                   .content = std::move(window.content)};
}

// Starts with a buffer of st_size + 1: an unchanged file fills st_size bytes and the next pread
// returns 0. A file of 10 bytes grown to 30 fills 11, grows to 22, then 44, and stops at 30.
std::string read_image(const workspace::OpenFile& file) {
  using workspace::kImageLimit;
  // Refused before anything is allocated.
  if (static_cast<std::uint64_t>(file.status.st_size) > kImageLimit)
    throw util::Error(std::string(workspace::kImageTooLarge));
  // Read to the end, one byte past the limit at most: a file grown since its size was read is
  // refused instead of read without bound.
  std::string bytes(static_cast<std::size_t>(file.status.st_size) + 1, '\0');
  std::size_t done = 0;
  while (true) {
    if (done == bytes.size()) {
      // A full buffer already at limit + 1 means the file holds more than the limit.
      if (bytes.size() > kImageLimit) throw util::Error(std::string(workspace::kImageTooLarge));
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kImageLimit + 1));
    }
    // pread at an explicit offset leaves the descriptor's file position unused.
    const ssize_t got = ::pread(file.fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw util::Error("failed to read " + shown(file.canonical) + ": " + util::os_error_text(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Trims to what was read, fewer bytes than st_size when the file shrank.
  bytes.resize(done);
  return bytes;
}

}  // namespace zorvane::app::runs
