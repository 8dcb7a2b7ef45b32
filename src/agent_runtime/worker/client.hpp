#pragma once

// The client side of the worker socket protocol (serve_client.hpp), for everything that talks to
// a running session from an event loop. The peer is checked to run as this user before a byte is
// written; every write and every wait for a bounded answer has a limit. A client is used on one
// strand: its limits close the connection from a timer on the caller's executor, so a read and a
// write may be outstanding together without the socket being touched from two strands.

#include "agent_runtime/session_records.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::agent_runtime::worker {

// The connect, each write, and an artifact's whole read.
inline constexpr std::chrono::seconds kWorkerIoLimit{5};
// A frame line longer than this ends the connection as invalid (a message may be 64 MiB).
inline constexpr std::size_t kMaxFrameLine = 128 * 1024 * 1024;
// An artifact's header line (or the error frame in its place) longer than this is refused.
inline constexpr std::size_t kMaxArtifactHeaderLine = 64 * 1024;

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
  // A client over a socket already connected, its peer checked as connect checks it. Throws as
  // connect.
  static WorkerClient adopt(Socket socket);

  // Writes one command line. Throws util::Error "failed to send worker command: {}" ("timed out"
  // after 5 s, which closes the connection; "connection closed").
  async::Task<void> send(RuntimeCommand command);
  // Asks for the events after seq `after` (the last `tail` of them when `after` is 0); the ready
  // frame and the events then come from next_frame or the line reads. Throws as send.
  async::Task<void> attach(std::uint64_t after, std::optional<std::uint64_t> tail = std::nullopt);

  // The next line without its line feed; nothing once the worker closed the connection after a
  // whole line. Waits as long as the session is quiet. Throws util::IoError: the stream's failure
  // (an unfinished line at the end too), or InvalidData "line exceeds {kMaxFrameLine} bytes".
  async::Task<std::optional<std::string>> next_line();
  // Every whole line already read, each with its line feed, or else those the next read of the
  // socket completes, so that a burst of frames costs one call; nothing at the end, as next_line.
  // Never reads past an unfinished line's limit. Throws as next_line.
  async::Task<std::optional<std::string>> next_lines();
  // The next frame, nothing once the worker closed the connection. Waits as next_line. Throws
  // util::Error "invalid worker frame: {}" (a failed read too).
  async::Task<std::optional<WorkerFrame>> next_frame();

  // Reads one artifact within 5 s: the header line, then exactly its byte count, whose SHA-256
  // must be the header's (lower-case hex), then the end of the connection: a worker closes it
  // after an artifact, so a byte after the artifact is an error, never dropped. Throws util::Error:
  // "live artifact request failed: {}", "live artifact header read failed: {}", "invalid live
  // artifact header: {}" (not JSON), the worker's error frame's message ("live artifact is
  // unavailable" without one), "invalid live artifact metadata: {}", "live artifact is empty",
  // "live artifact exceeds the {limit} limit" ("64 MiB", else "{n} bytes"), "live artifact body
  // read failed: {}", "live artifact digest mismatch", "live artifact is followed by unexpected
  // bytes", "live artifact request timed out".
  async::Task<WorkerArtifact> read_artifact(std::string artifact_id, std::uint64_t max_bytes);

  void close();
  Socket& socket() { return socket_; }

 private:
  explicit WorkerClient(Socket socket) : socket_(std::move(socket)) {}
  // Throws util::Error "{prefix}{error}".
  async::Task<void> write_line(std::string line, std::string prefix);
  // Throws util::IoError; nothing at the end of the stream.
  async::Task<std::optional<std::string>> read_line(std::size_t max);
  async::Task<WorkerArtifact> read_artifact_answer(std::uint64_t max_bytes);

  Socket socket_;
  std::string buffer_;
};

// Closes a client's connection once `limit` has passed, unless destroyed first: a bound over
// several reads and writes (a handshake). Made on the executor the client is used on, and
// destroyed before the client.
class WorkerDeadline {
 public:
  WorkerDeadline(boost::asio::any_io_executor executor, WorkerClient& client,
                 std::chrono::steady_clock::duration limit);
  ~WorkerDeadline();
  WorkerDeadline(const WorkerDeadline&) = delete;
  WorkerDeadline& operator=(const WorkerDeadline&) = delete;

  // Whether the limit passed and closed the connection.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    WorkerClient* client;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace zorvane::agent_runtime::worker
