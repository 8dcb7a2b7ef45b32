#pragma once

#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace zorvane::agent_runtime::worker {

// How long a provider has to report that it is ready.
inline constexpr std::chrono::seconds kReadyLimit{30};
// How long the runtime has to end after a shutdown because the owner is gone (or the event log
// failed).
inline constexpr std::chrono::seconds kShutdownWait{5};
// How long the events a session published last get to reach the log and the clients.
inline constexpr std::chrono::seconds kFinalEventsWait{2};

// Runs one session in this process from its launch spec to its end: prepares the runtime
// directory and the socket (removing a stale socket and worker.json), starts the persister and the
// provider's runtime, waits for it to be ready, writes worker.json, then serves connections until
// the runtime ends, the owner is gone, the event log fails or accepting fails. On the way out the
// socket (while it is still the one bound here) and worker.json (while it names this process) are
// removed; the event log stays. Throws util::Error with the text the worker prints after "Error: ".
async::Task<void> run_agent(AgentRuntimeSpec spec, const ProviderRuntimes& runtimes,
                            boost::asio::any_io_executor blocking);

}  // namespace zorvane::agent_runtime::worker
