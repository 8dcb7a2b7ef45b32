/*
 * Turns the launcher's failure to find a daemon program into a util::Error carrying both causes,
 * and gives each plain request its own connection to the discovered socket, which closes when the
 * call returns.
 */
#include "scripting/daemon_route.hpp"

#include "daemon_api/client/launcher.hpp"
#include "util/error.hpp"

#include <string>

namespace zorvane::scripting {

namespace client = daemon_api::client;

client::DaemonClient connect_or_start_daemon(const daemon_api::paths::DaemonPaths& paths) {
  try {
    return client::connect_or_start(paths);
  } catch (const client::NoDaemonProgram& failure) {
    // The connect failure comes first, so the message says why connecting failed and then why
    // nothing could be started.
    throw util::Error(failure.connect_failure() + "; " + failure.what());
  }
}

daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body) {
  client::DaemonClient connection = client::DaemonClient::connect(daemon_api::paths::DaemonPaths::discover());
  return connection.exchange(std::move(body));
}

}  // namespace zorvane::scripting
