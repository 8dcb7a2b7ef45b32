/*
 * Builds registration requests and sends them over connections obtained from a RunRegistrar.
 * Registering may start the daemon, while unregistering only reaches one that already runs. Each
 * connection lives in a unique_ptr for a single call and is released when the function returns.
 */
#include "daemon_api/client/run_registration.hpp"

#include "daemon_api/protocol/active_run_id.hpp"
#include "utf8/utf8.hpp"

namespace zorvane::daemon_api::client {

namespace fs = std::filesystem;

namespace {

// Paths travel as text, invalid UTF-8 replaced.
std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// Shared body of both register functions. With skip_if_active, it compares the daemon's run list
// against the active id derived from run_file, and a match returns false before any registration
// is sent. The check and the registration use the same connection.
bool register_inner(RunRegistrar& registrar, const std::string& run_id, const fs::path& run_file,
                    protocol::RunTarget target, const std::optional<fs::path>& parent_run_file, bool skip_if_active) {
  const std::unique_ptr<DaemonRunConnection> connection = registrar.connect_or_start();
  if (skip_if_active) {
    // Runs are matched by the id computed from the file, not by run_id, so a second registration
    // of the same file under another id is still skipped.
    const std::string active_id = protocol::active_run_id_for_file(run_file);
    for (const protocol::RunDescriptor& run : connection->list_runs().runs) {
      if (run.active_run_id == active_id) return false;
    }
  }
  connection->register_run(registration_request(run_id, run_file, std::move(target), parent_run_file));
  return true;
}

}  // namespace

protocol::RegisterRunRequest registration_request(const std::string& run_id, const fs::path& run_file,
                                                  protocol::RunTarget target,
                                                  const std::optional<fs::path>& parent_run_file) {
  protocol::RegisterRunRequest request;
  request.id = run_id;
  request.run_file = path_text(run_file);
  request.target = std::move(target);
  if (parent_run_file) request.parent_run_file = path_text(*parent_run_file);
  return request;
}

void register_run(RunRegistrar& registrar, const std::string& run_id, const fs::path& run_file,
                  protocol::RunTarget target, const std::optional<fs::path>& parent_run_file) {
  register_inner(registrar, run_id, run_file, std::move(target), parent_run_file, false);
}

bool register_run_if_absent(RunRegistrar& registrar, const std::string& run_id, const fs::path& run_file,
                            protocol::RunTarget target, const std::optional<fs::path>& parent_run_file) {
  return register_inner(registrar, run_id, run_file, std::move(target), parent_run_file, true);
}

void unregister_run(RunRegistrar& registrar, const std::string& run_id, const fs::path& run_file) {
  const std::unique_ptr<DaemonRunConnection> connection = registrar.connect();
  connection->unregister_run(protocol::UnregisterRunRequest{run_id, path_text(run_file)});
}

}  // namespace zorvane::daemon_api::client
