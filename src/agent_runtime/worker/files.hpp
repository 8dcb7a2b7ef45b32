#pragma once

// The files a worker makes and removes: its socket directory, worker.json and the clean-up when
// it ends.

#include "daemon_api/socket/owned_socket.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace zorvane::agent_runtime::worker {

// Creates the socket's directory (with parents), checks that it is a real directory of the
// effective user and sets it to 0700. Throws util::Error: "worker socket has no parent directory",
// "failed to create worker socket directory: {}", "failed to inspect worker socket directory:
// {}", "worker socket directory is not a regular directory: {}" (a symbolic link included),
// "worker socket directory is not owned by the current user: {}", "failed to secure worker socket
// directory: {}".
void prepare_socket_root(const std::filesystem::path& socket);

// Writes the file whole, 0600, through a temporary renamed over it: the launcher polls for it and
// must never read it half written. Throws util::Error: "failed to write {}: {}".
void write_owner_only(const std::filesystem::path& path, std::string_view bytes);

// Removes worker.json only while it names `pid`, so that an old worker's late end cannot
// unpublish a newer worker of the same session. Failures are ignored.
void remove_metadata_of(const std::filesystem::path& metadata, pid_t pid);

// The socket file and worker.json of a running worker, removed when it is destroyed (the socket
// only while it is still the one this worker bound, worker.json only while it names this worker),
// ignoring failures.
class RuntimeFiles {
 public:
  RuntimeFiles(std::shared_ptr<daemon_api::socket::OwnedSocket> socket, std::filesystem::path metadata);
  ~RuntimeFiles();
  RuntimeFiles(const RuntimeFiles&) = delete;
  RuntimeFiles& operator=(const RuntimeFiles&) = delete;

  // Removes the socket file now (a failed start does so before it ends).
  void remove_socket() const;

 private:
  std::shared_ptr<daemon_api::socket::OwnedSocket> socket_;
  std::filesystem::path metadata_;
};

}  // namespace zorvane::agent_runtime::worker
