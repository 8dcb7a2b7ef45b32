#include "cli/status_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cli/output.hpp"
#include "cli/status_view.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "util/exit.hpp"
#include "util/time.hpp"

namespace zorvane::cli {

namespace {

// A daemon that accepts but never answers would otherwise hang the summary; it shows as offline.
constexpr std::chrono::seconds kAnswerTimeout{10};

std::optional<LocalStatus> inspect_daemon(const daemon::paths::DaemonPaths& paths) {
  try {
    daemon::client::DaemonClient client =
        daemon::client::DaemonClient::connect(paths, daemon::client::Clock::now() + kAnswerTimeout);
    return gather_local_status(client);
  } catch (const std::exception&) {
    // The client's deadline thread can fail with std::system_error; offline all the same.
    return std::nullopt;
  }
}

bool color_enabled() { return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace

void run_status(bool verbose, bool json) {
  const daemon::paths::DaemonPaths paths = util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
  StatusReport report;
  report.account = util::or_exit([&] { return read_account(paths.auth()); });
  report.link = util::or_exit([&] { return read_control_link(paths); });
  report.local = inspect_daemon(paths);
  const std::string text =
      json ? util::or_exit([&] { return status_json(report); }) : status_text(report, verbose, color_enabled(), util::now_ms());
  print_out(text);
}

}  // namespace zorvane::cli
