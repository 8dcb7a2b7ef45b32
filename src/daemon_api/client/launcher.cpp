#include "daemon_api/client/launcher.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/daemon_process.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/replacement_marker.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/process.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zorvane::daemon_api::client {

namespace {

// A handshaken client whose answers must come before the deadline, or nothing when none answers.
std::optional<DaemonClient> try_connect(const paths::DaemonPaths& paths, Clock::time_point deadline) {
  try {
    return DaemonClient::connect(paths, deadline);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// Daemons this process started and has not reaped: a child's end is collected only by a wait.
struct Launched {
  std::mutex mutex;
  std::vector<util::Child> children;
};

Launched& launched() {
  static Launched* const kLaunched = new Launched;  // never destroyed: a child may call in at exit
  return *kLaunched;
}

void keep_launched(util::Child child) {
  Launched& all = launched();
  const std::lock_guard<std::mutex> lock(all.mutex);
  all.children.push_back(std::move(child));
}

// Reaps, without waiting, the started daemons that have ended; one waited for elsewhere is dropped.
void reap_ended_daemons() {
  Launched& all = launched();
  const std::lock_guard<std::mutex> lock(all.mutex);
  std::erase_if(all.children, [](util::Child& child) {
    try {
      return child.try_wait().has_value();
    } catch (const util::IoError&) {
      return true;
    }
  });
}

// The handshaken client of the daemon that answers, started when none does.
DaemonClient connect_ensuring(const paths::DaemonPaths& paths, const std::filesystem::path& executable,
                              const LaunchTiming& timing) {
  reap_ended_daemons();
  if (std::optional<DaemonClient> client = try_connect(paths, Clock::now() + timing.ready_timeout)) {
    return std::move(*client);
  }
  // A daemon being replaced has let go of its socket for a moment: a daemon started now would
  // take the socket and leave the running terminals out of reach. Wait for the replacement.
  while (replacement_in_progress(paths)) {
    if (std::optional<DaemonClient> client = try_connect(paths, Clock::now() + timing.ready_timeout)) {
      return std::move(*client);
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
  util::Child child = start_daemon_process(paths, executable);
  const Clock::time_point deadline = Clock::now() + timing.ready_timeout;
  std::optional<util::ExitStatus> exited;
  for (;;) {
    if (std::optional<DaemonClient> client = try_connect(paths, deadline)) {
      // The daemon runs on by itself; its handle is kept only to reap it once it has ended.
      if (!exited) keep_launched(std::move(child));
      return std::move(*client);
    }
    // An exit does not end the wait: the child may have found another daemon starting up.
    if (!exited) {
      try {
        exited = child.try_wait();
      } catch (const util::IoError& error) {
        throw util::Error(std::string("failed to inspect daemon startup: ") + error.what());
      }
    }
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
  std::string detail;
  if (exited) {
    detail = "; launcher exited with " + exited->to_string();
  } else {
    try {
      child.kill();
      child.wait();
    } catch (const util::IoError&) {
      // Nothing more can be done about a child that cannot be killed.
    }
  }
  throw util::Error("daemon did not become ready" + detail + "; see " + paths.log().string());
}

}  // namespace

protocol::StatusResponse ensure_with_executable(const paths::DaemonPaths& paths,
                                                const std::filesystem::path& executable, const LaunchTiming& timing) {
  return connect_ensuring(paths, executable, timing).request(protocol::method::Status{});
}

namespace {

std::filesystem::path running_executable() {
  try {
    return util::current_exe();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to locate Zorvane executable: ") + error.what());
  }
}

}  // namespace

protocol::StatusResponse ensure(const paths::DaemonPaths& paths) {
  return ensure_with_executable(paths, running_executable());
}

DaemonClient ensure_connected(const paths::DaemonPaths& paths) {
  DaemonClient client = connect_ensuring(paths, running_executable(), LaunchTiming{});
  client.set_answer_deadline(std::nullopt);
  return client;
}

DaemonClient connect_or_start(const paths::DaemonPaths& paths) {
  // No daemon is started from inside a sandbox: the agent control socket is there or the call fails.
  if (agent_control_configured()) return DaemonClient::connect(paths);
  std::string connect_failure;
  try {
    return DaemonClient::connect(paths);
  } catch (const util::Error& failure) {
    connect_failure = failure.what();  // nobody answers: start one below
  }
  std::filesystem::path executable;
  try {
    executable = find_zorvane_executable();
  } catch (const util::Error& lookup) {
    throw NoDaemonProgram(std::move(connect_failure), lookup.what());
  }
  ensure_with_executable(paths, executable);
  return DaemonClient::connect(paths);
}

}  // namespace zorvane::daemon_api::client
