#pragma once

#include "util/blocking_queue.hpp"

namespace zorvane::run_catalog {

enum class MonitorSignal { Changed, RootsChanged, Stop };

// The monitor's queue: watcher callbacks and the handle send, the monitor thread receives.
class MonitorQueue : public util::BlockingQueue<MonitorSignal> {};

}  // namespace zorvane::run_catalog
