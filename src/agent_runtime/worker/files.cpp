/*
 * Creates and checks the worker's socket directory, writes owner-only files atomically, and
 * removes the socket and worker.json when a RuntimeFiles ends, with the metadata removed only
 * while it still records this process's pid.
 */
#include "agent_runtime/worker/files.hpp"

#include "agent_runtime/launch_records.hpp"
#include "json/codec.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace zorvane::agent_runtime::worker {

void prepare_socket_root(const std::filesystem::path& socket) {
  const std::filesystem::path directory = socket.parent_path();
  if (directory.empty()) throw util::Error("worker socket has no parent directory");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw util::Error("failed to create worker socket directory: " + util::os_error_text(error.value()));
  struct stat info {};
  // lstat rather than stat, so a symbolic link to a directory fails the S_ISDIR check instead of
  // being followed.
  if (::lstat(directory.c_str(), &info) != 0) {
    throw util::Error("failed to inspect worker socket directory: " + util::os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw util::Error("worker socket directory is not a regular directory: " + directory.string());
  }
  if (info.st_uid != ::geteuid()) {
    throw util::Error("worker socket directory is not owned by the current user: " + directory.string());
  }
  // Runs only after the ownership check, and narrows an existing directory's wider mode as well.
  if (::chmod(directory.c_str(), 0700) != 0) {
    throw util::Error("failed to secure worker socket directory: " + util::os_error_text(errno));
  }
}

void write_owner_only(const std::filesystem::path& path, std::string_view bytes) {
  try {
    util::write_file_atomic(path, bytes, {.mode = 0600, .exact_mode = true});
  } catch (const util::IoError& error) {
    throw util::Error("failed to write " + path.string() + ": " + error.what());
  }
}

void remove_metadata_of(const std::filesystem::path& metadata, pid_t pid) {
  try {
    // O_NOFOLLOW refuses a symbolic link at the metadata path; a file that cannot be opened leaves
    // nothing to remove.
    util::UniqueFd fd(::open(metadata.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    const auto recorded = json::decode<WorkerMetadata>(util::read_to_end(fd.get()));
    // Another pid means a newer worker of the session owns the file, so it stays.
    if (recorded.pid != static_cast<std::uint32_t>(pid)) return;
  } catch (const error::Error&) {
    // Unreadable or not ours to judge: a worker that wrote it would have written it whole.
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(metadata, ignored);
}

RuntimeFiles::RuntimeFiles(std::shared_ptr<daemon_api::socket::OwnedSocket> socket, std::filesystem::path metadata)
    : socket_(std::move(socket)), metadata_(std::move(metadata)) {}

RuntimeFiles::~RuntimeFiles() {
  remove_socket();
  // The current pid is passed so that a worker.json already rewritten by a newer worker is left in
  // place.
  remove_metadata_of(metadata_, ::getpid());
}

void RuntimeFiles::remove_socket() const {
  try {
    socket_->cleanup();
  } catch (const util::IoError&) {
    // Something else stands there now; it is not ours to remove.
  }
}

}  // namespace zorvane::agent_runtime::worker
