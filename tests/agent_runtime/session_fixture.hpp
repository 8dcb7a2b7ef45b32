#pragma once

// A session's directories under a temporary folder, with XDG_RUNTIME_DIR inside it so that the
// worker socket is private to the test, and raw clients of a worker socket.

#include "agent_runtime/launch_records.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::agent_runtime::test {

class SessionDir {
 public:
  SessionDir();

  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path agent_dir() const { return temp_ / "agent"; }
  std::filesystem::path runtime_dir() const { return agent_dir() / "runtime"; }
  std::filesystem::path event_log() const { return runtime_dir() / kEventLogFile; }
  std::filesystem::path metadata() const { return runtime_dir() / kWorkerMetadataFile; }
  std::filesystem::path socket() const;

  // A launch spec whose command arguments are the scripted runtime's words.
  AgentRuntimeSpec spec(std::vector<std::string> script, const std::string& session_id = "s1") const;

  // Writes `count` events (seq 1 to count) into the event log.
  void write_log(std::uint64_t count) const;

 private:
  zorvane::test::TempDir temp_;
  zorvane::test::ScopedEnv env_;
};

// One raw connection to a worker socket.
class RawClient {
 public:
  // Connects, retrying while the socket is not there yet (up to 10 s); fails the test otherwise.
  explicit RawClient(const std::filesystem::path& socket);

  void send(const std::string& bytes);
  // A send the worker takes nothing of for `limit` fails (EAGAIN) instead of waiting on.
  void set_send_limit(std::chrono::milliseconds limit);
  void close_writing();
  // Stops reading: the worker's writes to this client fail from now on.
  void close_reading();
  // The next line (without its line feed), or nothing at the end of the stream or after the
  // timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the end of the stream (at most `timeout`).
  std::string rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the peer closed the stream without sending anything more within the timeout.
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the worker has closed its end by now, whatever is still unread (any thread may ask).
  bool closed_by_peer() const;
  // The bytes waiting in the socket, not read yet.
  std::size_t unread() const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  util::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The seq of an event frame line; fails the test for any other line.
std::uint64_t event_seq(const std::string& frame);

}  // namespace zorvane::agent_runtime::test
