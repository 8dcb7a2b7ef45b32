#pragma once

// The daemon-handoff-import role: receive a predecessor's catalogue and live terminals, then
// become the daemon.

#include "async/asio.hpp"
#include "daemon/handoff/replacement.hpp"
#include "daemon/server/server.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zorvane::daemon::server {

using handoff::ReceivedHandoff;

// The start of a replacement daemon: the terminals are rebuilt from the handoff with parked
// readers and "restored" is reported; the public socket is bound only once the predecessor has
// released it; after start-up the ready line, "committed" and "owned" are exchanged, and only
// then do the terminals' readers run. With ZORVANE_TEST_HANDOFF_FAIL=after_restored the start
// fails right after "restored", before the socket is touched. Blocking steps run on `blocking`.
std::unique_ptr<StartupSource> handoff_startup(ReceivedHandoff handoff, boost::asio::any_io_executor blocking);

// Receives the handoff on the blocking pool, then runs the daemon with it until it is stopped.
// Throws util::Error: "failed to join daemon handoff import: {}", "failed to receive daemon
// handoff: {}", or the texts of the handoff start and of run_server.
async::Task<void> run_handoff_import(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking,
                                     std::filesystem::path socket_path, std::string token);

}  // namespace zorvane::daemon::server
