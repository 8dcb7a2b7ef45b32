#pragma once

// A session worker played by the test: it listens at the worker socket of an agent directory,
// announces itself in runtime/worker.json as this very process, and hands each connection to the
// handler the test gives, on a thread of its own. Every line the app writes is kept.

#include "util/fd.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::app::agent_sessions {

// One accepted connection, seen from the worker's side.
class WorkerPeer {
 public:
  WorkerPeer(util::UniqueFd fd, std::function<void(const std::string&)> heard)
      : fd_(std::move(fd)), heard_(std::move(heard)) {}
  // The next line without its line feed; nothing once the app closed (or 20 s passed).
  std::optional<std::string> read_line();
  void write(const std::string& bytes);
  void ready(const std::string& session_id, unsigned version = 2);
  void event(std::uint64_t seq, const std::string& type = "message.delta", const std::string& payload = "{}");
  void close() { fd_.reset(); }

 private:
  util::UniqueFd fd_;
  std::string buffer_;
  std::function<void(const std::string&)> heard_;
};

class ScriptedWorker {
 public:
  using Handler = std::function<void(WorkerPeer&, int connection)>;
  // `handler` gets each connection in turn, numbered from 0.
  ScriptedWorker(const std::filesystem::path& agent_dir, const std::string& session_id, Handler handler);
  ~ScriptedWorker();
  ScriptedWorker(const ScriptedWorker&) = delete;
  ScriptedWorker& operator=(const ScriptedWorker&) = delete;

  // Every line read from the app so far, in order.
  std::vector<std::string> lines() const;
  int connections() const;

 private:
  void serve();

  std::filesystem::path socket_;
  util::UniqueFd listener_;
  util::UniqueFd stop_;
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int connections_ = 0;
  std::vector<std::thread> peers_;
  std::thread thread_;
};

// Writes runtime/worker.json for this process as the worker of `session_id`.
void write_worker_json(const std::filesystem::path& agent_dir, const std::string& session_id,
                       const std::filesystem::path& socket);

}  // namespace zorvane::app::agent_sessions
