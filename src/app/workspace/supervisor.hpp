#pragma once

// Keeps the file service told of changes on disk: runs the file-watcher worker, reads its lines,
// publishes its events and resets, and starts a new worker when one ends, at most 5 over the
// server's life (waiting 250, 500, 750, 1000 ms between them). The supervisor holds the service
// weakly and ends silently once it is gone. Its lines go to standard error:
//   "File watcher worker failed: {}" (an attempt that failed: no reset, retried)
//   "File watcher requested reconciliation: {}" (a reset line: a reset batch)
//   "File watcher unavailable: {}" (a failed line: retried only if it says so)
//   "File watcher worker stopped after 5 attempts; workspace APIs remain available"
// A worker that was watching and then exited with status 0 leads to a reset batch.

#include "app/workspace/service.hpp"
#include "app/workspace/worker.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::app::workspace {

struct SupervisorOptions {
  // The worker's program and arguments before "--root ROOT"; empty: this executable with
  // "file-watcher-worker".
  std::vector<std::string> worker_command;
  std::function<void(const std::string& line)> print;  // standard error when empty
  std::chrono::milliseconds delay_unit{250};
  unsigned max_attempts = 5;
  // How the wait before the next attempt is spent; a timer of that length when empty.
  std::function<async::Task<void>(std::chrono::milliseconds)> pause;
};

// One line of the worker's output (its line feed removed; a carriage return before it is
// dropped), or why it ends the attempt: "failed reading worker output: stream did not contain
// valid UTF-8", "invalid worker message: {}".
std::variant<WorkerMessage, std::string> read_worker_line(std::string_view line);

// Starts the supervision on `loop` (a strand of its own) and returns at once.
void spawn_supervisor(const std::shared_ptr<FileService>& service, asio::any_io_executor loop,
                      SupervisorOptions options = {});

// The supervision itself, to its end.
async::Task<void> supervise(std::weak_ptr<FileService> service, SupervisorOptions options);

}  // namespace zorvane::app::workspace
