#pragma once

#include "agent_runtime/event_log.hpp"
#include "async/asio.hpp"
#include "async/watch.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace zorvane::agent_runtime::worker {

// How a provider runtime's task ended.
struct TaskEnd {
  bool ended = false;
  // The failure's text when it ended by an error or was cancelled.
  std::optional<std::string> failure;
  bool operator==(const TaskEnd&) const = default;
};

// The text a start-up event carries for a failed start's message: "message" of "session.error",
// "runtime.protocol_error" and "runtime.stderr", "detail" of "session.status", when a string.
std::optional<std::string> provider_startup_detail(const RuntimeEvent& event);

// Waits until the runtime reports "session.status" with status "idle". Throws util::Error:
// "{provider} did not complete its initialization handshake within {limit} seconds" (with
// "; last provider event: {detail}" once a detail was seen), "{provider} exited before becoming
// ready", "{provider} runtime failed before becoming ready: {}", "{provider} event stream closed
// before becoming ready", or the persister's failure (the event log cannot be written, so no
// event can arrive).
async::Task<void> wait_for_provider_ready(std::string provider, std::chrono::seconds limit,
                                          async::Watch<TaskEnd> runtime, EventBroadcast::Receiver& events,
                                          async::Watch<PersisterEnd> persister);

}  // namespace zorvane::agent_runtime::worker
