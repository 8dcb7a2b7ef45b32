#pragma once

// The client side of the worker socket protocol (serve_client.hpp), for everything that talks to
// a running session from an event loop. The peer is checked to run as this user before a byte is
// written; every write and every wait for a bounded answer has a limit.

#include "agent_runtime/session_records.hpp"
#include "async/asio.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent_runtime::worker {

// The connect, each write, and an artifact's whole read.
inline constexpr std::chrono::seconds kWorkerIoLimit{5};
// A frame line longer than this ends the connection as invalid (a message may be 64 MiB).
inline constexpr std::size_t kMaxFrameLine = 128 * 1024 * 1024;

struct WorkerArtifact {
  WorkerArtifactHeader header;
  std::string bytes;
};

class WorkerClient {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Connects on the caller's executor, waiting out a full backlog for `limit` at most. Throws
  // util::Error "failed to connect to session worker: {}", among them "socket is served by another
  // user (uid N)" when the listener runs as someone else: nothing is written to such a peer.
  static async::Task<WorkerClient> connect(std::filesystem::path socket,
                                           std::chrono::steady_clock::duration limit = kWorkerIoLimit);

  // Writes one command line. Throws util::Error "failed to send worker command: {}" (a write that
  // takes over 5 s fails with "timed out").
  async::Task<void> send(RuntimeCommand command);
  // Asks for the events after seq `after` (the last `tail` of them when `after` is 0); the ready
  // frame and the events then come from next_frame. Throws as send.
  async::Task<void> attach(std::uint64_t after, std::optional<std::uint64_t> tail = std::nullopt);
  // The next frame, nothing once the worker closed the connection. Waits as long as the session is
  // quiet: a caller that needs a bound races it. Throws util::Error "invalid worker frame: {}".
  async::Task<std::optional<WorkerFrame>> next_frame();
  // Reads one artifact: its header and exactly its bytes, within 5 s. Throws util::Error: the
  // worker's own "error" frame message, "artifact exceeds {max} bytes", "failed to read worker
  // artifact: {}".
  async::Task<WorkerArtifact> read_artifact(std::string artifact_id, std::uint64_t max_bytes);

  Socket& socket() { return socket_; }

 private:
  explicit WorkerClient(Socket socket) : socket_(std::move(socket)) {}
  // Throws util::Error "{prefix}{error}".
  async::Task<void> write_line(std::string line, std::string prefix);
  // Throws util::IoError; nothing at the end of the stream.
  async::Task<std::optional<std::string>> read_line(std::size_t max);

  Socket socket_;
  std::string buffer_;
};

}  // namespace zorvane::agent_runtime::worker
