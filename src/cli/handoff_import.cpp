#include "cli/handoff_import.hpp"

#include "daemon/handoff/token.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "daemon/server/daemon_role.hpp"
#include "daemon/server/handoff_import.hpp"
#include "util/exit.hpp"

#include <unistd.h>

namespace zorvane::cli {

void run_daemon_handoff_import(const DaemonHandoffImportArgs& args) {
  daemon::paths::DaemonPaths paths = util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
  std::string token = util::or_exit([&] { return daemon::handoff::resolve_token(args.token); });
  // Descriptors the old daemon left inheritable (its listener, its clients' connections) must not
  // live on here: a client would never see its connection end.
  ::close_range(3, ~0U, 0);
  daemon::server::run_daemon_role([paths = std::move(paths), socket = std::filesystem::path(args.socket),
                   token = std::move(token)](boost::asio::any_io_executor blocking) mutable {
    return daemon::server::run_handoff_import(std::move(paths), std::move(blocking), std::move(socket),
                                              std::move(token));
  });
}

}  // namespace zorvane::cli
