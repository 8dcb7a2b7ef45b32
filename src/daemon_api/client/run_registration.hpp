#pragma once

// Telling the daemon that a run is alive, and taking that back when it ends. The daemon is
// reached through a RunRegistrar (implemented over the daemon client); every failure comes back
// as util::Error carrying one line of text (the daemon's own message for a refused request).

#include "daemon_api/protocol/run_requests.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::daemon_api::client {

// One open connection to the daemon, as the daemon client offers it. Each call sends one request;
// an `error` answer throws util::Error with its message, any other wrong answer the client's text.
class DaemonRunConnection {
 public:
  virtual ~DaemonRunConnection() = default;
  virtual protocol::ListRunsResponse list_runs() = 0;
  virtual protocol::RunResponse register_run(protocol::RegisterRunRequest request) = 0;
  virtual protocol::UnregisterRunResponse unregister_run(protocol::UnregisterRunRequest request) = 0;
};

// How registration reaches the daemon: the daemon's directories come from the environment, and a
// connection is closed when it is destroyed.
class RunRegistrar {
 public:
  virtual ~RunRegistrar() = default;
  // Connects, starting the daemon when none answers.
  virtual std::unique_ptr<DaemonRunConnection> connect_or_start() = 0;
  // Connects to a running daemon only.
  virtual std::unique_ptr<DaemonRunConnection> connect() = 0;
};

// The request register_run sends: paths as text, invalid UTF-8 replaced by U+FFFD; no parent
// sends no parent key. For a client that registers on a connection it already holds.
protocol::RegisterRunRequest registration_request(const std::string& run_id, const std::filesystem::path& run_file,
                                                  protocol::RunTarget target,
                                                  const std::optional<std::filesystem::path>& parent_run_file);

// Registers the run (starting the daemon when needed). Paths are sent as text, invalid UTF-8
// replaced by U+FFFD; no parent sends no parent key.
void register_run(RunRegistrar& registrar, const std::string& run_id, const std::filesystem::path& run_file,
                  protocol::RunTarget target, const std::optional<std::filesystem::path>& parent_run_file);

// Like register_run, but first asks the daemon and sends nothing more when it already lists an
// active run for this run file. True when it registered.
bool register_run_if_absent(RunRegistrar& registrar, const std::string& run_id, const std::filesystem::path& run_file,
                            protocol::RunTarget target, const std::optional<std::filesystem::path>& parent_run_file);

// Takes the registration back; never starts a daemon. A run the daemon did not know is no failure.
void unregister_run(RunRegistrar& registrar, const std::string& run_id, const std::filesystem::path& run_file);

}  // namespace zorvane::daemon_api::client
