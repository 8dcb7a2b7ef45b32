#pragma once

// Waits on the ends that a worker watches, each completing once, for racing with `||`.

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/worker/readiness.hpp"
#include "async/asio.hpp"
#include "async/watch.hpp"

namespace zorvane::agent_runtime::worker {

// Once the runtime's task has ended.
async::Task<TaskEnd> task_ended(async::Watch<TaskEnd> runtime);

// Once the persister has ended with a failure (never when it ends without one).
async::Task<std::string> persister_failed(async::Watch<PersisterEnd> persister);

}  // namespace zorvane::agent_runtime::worker
