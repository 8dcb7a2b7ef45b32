#pragma once

// A worker running in the benchmark's process, whose runtime publishes a burst of events on a
// send_message "burst N SIZE", and raw socket clients of it.

#include "agent_runtime/launch_records.hpp"
#include "async/runtime.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace zorvane::bench {

class BenchWorker {
 public:
  // A worker for an agent directory under `root`; returns once worker.json exists.
  explicit BenchWorker(const std::filesystem::path& root, std::string session_id = "bench");
  ~BenchWorker();

  const agent_runtime::AgentRuntimeSpec& spec() const { return spec_; }
  std::filesystem::path socket() const;
  // Asks for `count` events with payloads of about `payload_bytes`.
  void burst(std::size_t count, std::size_t payload_bytes);
  // Time from start until worker.json appeared.
  std::chrono::nanoseconds startup() const { return startup_; }

 private:
  agent_runtime::AgentRuntimeSpec spec_;
  std::unique_ptr<async::Runtime> runtime_;
  std::future<void> done_;
  std::chrono::nanoseconds startup_{};
};

// Asks the worker listening at `socket` for `count` events with payloads of about `payload_bytes`.
void request_burst(const std::filesystem::path& socket, std::size_t count, std::size_t payload_bytes);

// A connected stream to the socket. Exits the program when it cannot connect.
util::UniqueFd connect_to(const std::filesystem::path& socket);

// A private temporary folder, removed on destruction.
class BenchDir {
 public:
  BenchDir();
  ~BenchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The "server_ms" of an event frame, found without a parse.
double frame_server_ms(std::string_view frame);
// The "seq" of an event frame, found without a parse.
std::uint64_t frame_seq(std::string_view frame);

}  // namespace zorvane::bench
