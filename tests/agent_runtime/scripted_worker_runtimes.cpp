// The test build's provider runtimes: the scripted runtime under the name "claude".
#include "agent_runtime/worker/provider_runtime.hpp"
#include "scripted_runtime.hpp"

namespace zorvane::agent_runtime::worker {

const ProviderRuntimes& worker_runtimes() { return test::scripted_runtimes(); }

}  // namespace zorvane::agent_runtime::worker
