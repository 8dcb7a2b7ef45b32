#pragma once

// What the worker needs of a provider's structured runtime: one start per provider name, giving
// the runtime's task and the artifact resolver the worker's connections share.

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/session_records.hpp"
#include "async/asio.hpp"
#include "async/bounded_channel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace zorvane::agent_runtime::worker {

// Room of the command queue from all connections (and the owner watch) to the runtime.
inline constexpr std::size_t kCommandQueueCapacity = 256;

using CommandQueue = async::BoundedChannel<RuntimeCommand>;

struct ResolvedArtifact {
  std::string media_type;
  std::string bytes;
};

// Finds an artifact of the session by id. Thread-safe; blocks, so callers run it on the blocking
// pool. An error text goes to the client unchanged.
class ArtifactResolver {
 public:
  virtual ~ArtifactResolver() = default;
  virtual std::variant<ResolvedArtifact, std::string> resolve(const std::string& artifact_id) = 0;
};

// A started runtime. The task publishes every event through the publisher it was given, reports
// readiness with a "session.status" event whose payload's "status" is "idle", takes every command
// from the queue and ends after a shutdown; it ends the session when it ends.
struct StartedRuntime {
  async::Task<void> task;
  std::shared_ptr<ArtifactResolver> resolver;
};

// Starts the provider's runtime for a session; `blocking` is the worker's pool for blocking work
// (files, process starts). Throws util::Error with the start failure's text.
using StartRuntime =
    std::function<StartedRuntime(const AgentRuntimeSpec& spec, EventPublisher publisher,
                                 CommandQueue::Receiver commands, boost::asio::any_io_executor blocking)>;

// The runtimes a worker can start, by provider name.
using ProviderRuntimes = std::map<std::string, StartRuntime, std::less<>>;

// The provider runtimes this program's workers can start. Defined once per program: the shipped
// ones (Claude's, library zorvane_agent_runtime_worker_runtimes) or a test build's scripted one.
const ProviderRuntimes& worker_runtimes();

}  // namespace zorvane::agent_runtime::worker
