#include "scripting/daemon_route.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/launcher.hpp"
#include "util/error.hpp"

#include <cstdlib>
#include <string>

namespace zorvane::scripting {

namespace client = daemon_api::client;

bool through_agent_control() { return client::agent_control_configured(); }

client::DaemonClient connect_for_route(const daemon_api::paths::DaemonPaths& paths) {
  // A blank variable still means "inside a sandbox": the daemon socket is never the fallback.
  if (through_agent_control() && !client::agent_control_endpoint()) {
    throw util::Error("ZORVANE_AGENT_CONTROL_SOCKET does not name an agent control socket");
  }
  return client::DaemonClient::connect(paths);
}

client::DaemonClient connect_or_start_daemon(const daemon_api::paths::DaemonPaths& paths) {
  try {
    return client::connect_or_start(paths);
  } catch (const client::NoDaemonProgram& failure) {
    throw util::Error(failure.connect_failure() + "; " + failure.what());
  }
}

daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body) {
  client::DaemonClient connection = connect_for_route(daemon_api::paths::DaemonPaths::discover());
  return connection.exchange(std::move(body));
}

}  // namespace zorvane::scripting
