/*
 * Helpers the Python layer uses to reach the daemon: a check for an agent control endpoint, one
 * request exchange, and absolute paths.
 */
#include "daemon_requests.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/error.hpp"

#include <system_error>

namespace zorvane::python {

bool through_agent_control() { return daemon_api::client::agent_control_endpoint().has_value(); }

// Every call discovers the daemon's paths and opens its own connection; none is reused.
daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body) {
  daemon_api::client::DaemonClient client =
      daemon_api::client::DaemonClient::connect(daemon_api::paths::DaemonPaths::discover());
  return client.exchange(std::move(body));
}

// Relative paths are joined to the current directory: "data/x" under /work gives /work/data/x;
// failing to read it becomes util::Error.
std::filesystem::path resolve_absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) {
    throw util::Error("failed to resolve current directory: " + util::os_error_text(error.value()));
  }
  return current / path;
}

}  // namespace zorvane::python
