/*
 * Registers or takes back the script's run by one of two routes, chosen on each call by
 * agent_control_configured. Inside a sandbox, the run file's absolute path goes to the agent
 * control proxy, and only the answer's kind is checked. Otherwise the run file is loaded here and
 * its id goes to the daemon through a DaemonClientRegistrar. On registration, this process's pid
 * is the run's target. Both functions choose the route by the same check.
 */
#include "scripting/run_registration.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "daemon_api/protocol/run_requests.hpp"
#include "run/store.hpp"
#include "scripting/daemon_route.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/signal.hpp"

#include <unistd.h>

#include <string>

namespace zorvane::scripting {

namespace protocol = daemon_api::protocol;

void register_script_run(const std::filesystem::path& run_file) {
  if (daemon_api::client::agent_control_configured()) {
    daemon_api::client::expect_answer_kind<protocol::RunResponse>(
        daemon_request(protocol::RegisterAgentRunRequest{util::absolute_from_current_dir(run_file)}),
        "agent control proxy returned an invalid run registration response");
    return;
  }
  const run::ZorvaneRun run = run::load(run_file);
  if (run.id.empty()) throw util::Error("run id must not be empty");
  const pid_t pid = ::getpid();
  // The pid handed over as the run target must be one a signal can reach.
  if (!util::signal_reaches(pid)) throw util::Error("process " + std::to_string(pid) + " is not running");
  daemon_api::client::DaemonClientRegistrar registrar;
  daemon_api::client::register_run(registrar, run.id, run_file,
                                   protocol::RunTarget(protocol::ProcessTarget{static_cast<std::uint32_t>(pid), 0}),
                                   std::nullopt);
}

void unregister_script_run(const std::filesystem::path& run_file) {
  if (daemon_api::client::agent_control_configured()) {
    daemon_api::client::expect_answer_kind<protocol::UnregisterRunResponse>(
        daemon_request(protocol::UnregisterAgentRunRequest{util::absolute_from_current_dir(run_file)}),
        "agent control proxy returned an invalid run removal response");
    return;
  }
  const run::ZorvaneRun run = run::load(run_file);
  // Registration refuses a run without an id, so such a run was never registered on this route,
  // and returning quietly is correct.
  if (run.id.empty()) return;
  daemon_api::client::DaemonClientRegistrar registrar;
  daemon_api::client::unregister_run(registrar, run.id, run_file);
}

}  // namespace zorvane::scripting
