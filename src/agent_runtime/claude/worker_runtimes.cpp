// The provider runtimes of the shipped programs (the executable and the Python module). The test
// build defines its own, so this object is a library of its own that it does not link.
#include "agent_runtime/claude/spawn.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"

namespace zorvane::agent_runtime::worker {

const ProviderRuntimes& worker_runtimes() {
  static const ProviderRuntimes runtimes{{"claude", claude::spawn}};
  return runtimes;
}

}  // namespace zorvane::agent_runtime::worker
