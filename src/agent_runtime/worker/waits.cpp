/*
 * Each wait subscribes to its watch and checks the current value first, then awaits changes until
 * the end it waits for appears.
 */
#include "agent_runtime/worker/waits.hpp"

namespace zorvane::agent_runtime::worker {

async::Task<TaskEnd> task_ended(async::Watch<TaskEnd> runtime) {
  auto receiver = runtime.subscribe();
  // Reading the current value before any wait covers an end that came before the subscription.
  TaskEnd end = receiver.get();
  while (!end.ended) end = co_await receiver.changed();
  co_return end;
}

async::Task<std::string> persister_failed(async::Watch<PersisterEnd> persister) {
  auto receiver = persister.subscribe();
  PersisterEnd end = receiver.get();
  while (!end.failure) end = co_await receiver.changed();
  co_return *end.failure;
}

}  // namespace zorvane::agent_runtime::worker
