#pragma once

// The file-watcher worker: a hidden role of the program that watches one root and reports its
// changes as JSON lines on standard output, one WorkerMessage a line. No asynchronous runtime;
// the main thread batches and writes, the notifier's thread only queues.
//
// Lines: {"type":"ready"} once watching; {"type":"events","events":[...]} per 75 ms window of
// notifications (the window starts at its first item and is not extended); {"type":"reset",
// "error":...} when notifications were lost ("event queue overflow"), the notifier reported an
// error, or a path is not UTF-8 ("path contains invalid UTF-8 characters"); {"type":"failed",
// "error":...,"retry":...} when the watch cannot start (retry false at the OS watch limit).

#include "app/workspace/service.hpp"
#include "json/record.hpp"
#include "notify/watcher.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::app::workspace {

namespace worker_message {
struct Ready {
  static constexpr std::string_view kWireName = "ready";
  bool operator==(const Ready&) const = default;
  ZORVANE_UNIT()
};
struct Events {
  static constexpr std::string_view kWireName = "events";
  std::vector<WatcherEvent> events;
  bool operator==(const Events&) const = default;
  ZORVANE_RECORD(Events, ZORVANE_FIELD(events))
};
struct Reset {
  static constexpr std::string_view kWireName = "reset";
  std::string error;
  bool operator==(const Reset&) const = default;
  ZORVANE_RECORD(Reset, ZORVANE_FIELD(error))
};
struct Failed {
  static constexpr std::string_view kWireName = "failed";
  std::string error;
  bool retry = false;
  bool operator==(const Failed&) const = default;
  ZORVANE_RECORD(Failed, ZORVANE_FIELD(error), ZORVANE_FIELD(retry))
};
}  // namespace worker_message

// Read strictly: unknown types and missing or repeated keys are refused; "type" may come anywhere.
struct WorkerMessage
    : std::variant<worker_message::Ready, worker_message::Events, worker_message::Reset, worker_message::Failed> {
  using variant::variant;
  ZORVANE_SELF_NAMED_UNION(WorkerMessage, ::zorvane::json::internal("type").held_members())
};

struct WorkerOptions {
  // The notifier; inotify when empty. Its folder filter is given the worker's exclusions.
  std::function<std::unique_ptr<notify::Watcher>(notify::Handlers, notify::FolderFilter)> make_watcher;
  int output_fd = 1;
  std::chrono::milliseconds window{75};
  std::size_t queue_capacity = 1024;
};

// Watches `root` and writes lines until the notifier ends or a write fails. Returns normally only
// after writing a failed line; otherwise throws util::Error: "watcher event channel closed"
// (after a reset line) when the notifier ends, or the write's error.
void run_worker(const std::filesystem::path& root, const WorkerOptions& options = {});

// Starts the thread that ends the process with status 0 once anything happens on standard input
// (a byte, its end, an error). Throws util::Error when the thread cannot start: the worker must
// not watch without it.
void exit_when_parent_closes_stdin();

}  // namespace zorvane::app::workspace
