#pragma once

// The Claude runtime's entry for the session worker.

#include "agent_runtime/worker/provider_runtime.hpp"

namespace zorvane::agent_runtime::claude {

// Starts Claude from the launch spec's command, opens the session's transcript store inside a new
// artifact resolver and returns the session loop's task with that resolver. Throws util::Error
// with the start's failure ("failed to start Claude structured session: {}", "Claude stdin was
// not captured", ...); no task starts then.
worker::StartedRuntime spawn(const AgentRuntimeSpec& spec, EventPublisher publisher,
                             worker::CommandQueue::Receiver commands, boost::asio::any_io_executor blocking);

}  // namespace zorvane::agent_runtime::claude
