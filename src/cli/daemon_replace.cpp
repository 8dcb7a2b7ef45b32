/*
 * Asks the daemon that is already running to replace itself, and prints the new daemon's pid and
 * id. The replacement executable is the given import path or, failing that, this process's own
 * path. The expected version and protocol default to this build's. The single answer is a response
 * variant: a replace response is printed, while an error response's message, or any other
 * alternative, ends the process through exit_error.
 */
#include "cli/daemon_replace.hpp"

#include "cli/daemon_command.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/protocol/handshake.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/path.hpp"

#include <cstdio>

namespace zorvane::cli {

namespace {

std::string replacement_executable(const DaemonReplaceArgs& args) {
  // An explicit executable path is used as given, so this process's own path is never looked up.
  if (args.import_executable) return *args.import_executable;
  try {
    return util::current_exe().string();
  } catch (const util::Error& error) {
    // Failing to find this process's own executable ends the process with the lookup's message
    // appended.
    util::exit_error(std::string("failed to locate the replacement Zorvane executable: ") + error.what());
  }
}

}  // namespace

void run_daemon_replace(const daemon::paths::DaemonPaths& paths, const DaemonReplaceArgs& args) {
  daemon::protocol::ResponseBody answer;
  {
    daemon::client::DaemonClient client = util::or_exit([&] { return daemon::client::DaemonClient::connect(paths); });
    daemon::protocol::ReplaceDaemonRequest request;
    request.import_executable = replacement_executable(args);
    request.expected_version = args.expected_version.value_or(ZORVANE_VERSION);
    request.expected_protocol = args.expected_protocol.value_or(daemon::protocol::kProtocolVersion);
    // Answered only once the new daemon owns the socket, or everything was rolled back.
    answer = util::or_exit([&] { return client.exchange(daemon::protocol::RequestBody{std::move(request)}); });
  }
  if (const auto* replaced = std::get_if<daemon::protocol::ReplaceDaemonResponse>(&answer)) {
    const std::string line = running_line(replaced->pid, replaced->daemon_id);
    // The line is written and flushed directly, so it reaches standard output before the function
    // returns.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  if (const auto* error = std::get_if<daemon::protocol::ErrorResponse>(&answer)) util::exit_error(error->message);
  util::exit_error("daemon returned an invalid replacement response");
}

}  // namespace zorvane::cli
