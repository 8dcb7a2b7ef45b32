#pragma once

// The daemon's WebSocket link to the hosted control service, while control.json exists: a hello,
// a snapshot every 3 s, pongs, and the service's commands carried out one at a time. The link
// notices a new control.json through a watch on its folder (so a daemon without one sleeps), a
// changed or removed one by reading it again, reconnects with a growing back-off, and keeps the
// status the daemon's `status` answer reports. It never blocks the daemon: everything it asks of
// the daemon goes through ControlHost, whose calls do their own blocking work on the blocking pool.

#include "async/asio.hpp"
#include "async/rw_lock.hpp"
#include "control_plane/action.hpp"
#include "control_plane/messages.hpp"
#include "control_plane/output.hpp"
#include "daemon/control/config.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/control.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zorvane::daemon::control {

// An action's result: its output (if any), or its error text.
struct ActionOutcome {
  std::optional<control_plane::ControlOutput> output;
  std::optional<std::string> error;
};

// What the link needs of the daemon.
class ControlHost {
 public:
  virtual ~ControlHost() = default;
  virtual const daemon_api::paths::DaemonPaths& paths() const = 0;
  virtual std::string daemon_id() const = 0;
  virtual async::RwLock<daemon_api::protocol::ControlStatus>& status() = 0;
  virtual async::asio::any_io_executor blocking() const = 0;
  // Never fails.
  virtual async::Task<control_plane::DaemonSnapshot> snapshot(std::string connection_id) = 0;
  virtual async::Task<ActionOutcome> execute(control_plane::ControlAction action) = 0;
};

// The link's waits and limits; the daemon uses these values, tests scale them down.
struct LinkTiming {
  // Between looks for an absent control.json while its folder cannot be watched.
  std::chrono::milliseconds absent_wait{2000};
  std::chrono::milliseconds invalid_wait{30000};
  std::chrono::milliseconds backoff_start{2000};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds worker_restart{2000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds welcome_timeout{10000};
  std::chrono::milliseconds snapshot_period{3000};
  std::chrono::milliseconds reread_period{2000};
  std::chrono::milliseconds silence_check{20000};
  std::chrono::milliseconds silence_limit{60000};
  std::chrono::milliseconds send_timeout{10000};
};

// Writes one line of the daemon's log ("zorvane daemon: {text}" on standard error by default).
using LinkLog = std::function<void(const std::string& text)>;
void log_to_stderr(const std::string& text);

// Starts the supervisor (which restarts a worker that ended) on its own strand of `executor`
// and returns at once.
void spawn(async::asio::any_io_executor executor, std::shared_ptr<ControlHost> host, LinkTiming timing = {},
           LinkLog log = log_to_stderr);

// The worker loop: reads control.json, connects, waits out failures with the back-off. Runs
// until cancelled, on a strand: a connection's reader, timers and serving loop share its socket
// and spawn onto the caller's executor. `waits`, when given, hears every pause the loop takes between connections.
using WaitObserver = std::function<void(std::chrono::milliseconds)>;
async::Task<void> run(std::shared_ptr<ControlHost> host, LinkTiming timing, LinkLog log, WaitObserver waits = {});

// One connection, served until it ends: returns when control.json changed, went away or became
// unreadable; otherwise throws util::Error with the reason (see the texts in link.cpp).
async::Task<void> connect(std::shared_ptr<ControlHost> host, ControlConfig config, LinkTiming timing);

// "Bearer {token}", refused (util::Error "control token is not a valid HTTP header value") when
// the token holds a control byte other than tab.
std::string authorization_value(std::string_view token);

}  // namespace zorvane::daemon::control
