#pragma once

// The world run as one operation: find the world (a folder or a GitHub folder URL), read its
// configuration, start its server as a recorded run registered with the daemon, optionally join
// an agent, wait for the world to end (or to be asked to end) and record the outcome. What the
// user is told, and the exit status, are the caller's: it hears of each step through
// WorldRunSteps.
//
// Everything blocks the calling thread. Failures throw util::Error with the text a user sees.

#include "daemon_api/client/run_registration.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "util/process.hpp"
#include "vocabulary/install_policy.hpp"
#include "world/config.hpp"
#include "world_lifecycle/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::world_lifecycle {

struct WorldRunOptions {
  // A folder or a GitHub folder URL.
  std::filesystem::path path = ".";
  std::uint16_t port = 8080;
  bool record = false;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> run_dir;
  std::optional<std::filesystem::path> resume;
  std::optional<std::string> agent;
  std::optional<std::string> agent_name;
  std::optional<std::string> model;
  std::optional<std::string> agent_version;
  vocabulary::InstallPolicy agent_install = vocabulary::InstallPolicy::Prompt;
  std::optional<std::filesystem::path> agent_dir;
  std::optional<std::string> multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  bool sandbox = false;
};

// The system prompt an agent of the world run gets; its ${...} placeholders stay as written.
extern const std::string_view kWorldAgentSystemPrompt;

// What the agent start gives back for the user.
struct StartedWorldAgent {
  std::filesystem::path dir;
  std::string attach_command;
};

// Starts the agent of a world run: joins it to the world and starts it as a terminal agent (the
// directory <run dir>/agents/<slug> unless `agent_dir` names one). With `sandbox` the agent gets
// a world capability proxy of its own (free paths only, its world_session.txt as token), moved
// into `proxies`, which the caller keeps until the world run ends. Throws util::Error; a proxy
// already started stays in `proxies`.
StartedWorldAgent start_world_agent(const world::WorldConfig& config, const WorldRunOptions& options,
                                    const std::filesystem::path& run_dir, const std::filesystem::path& run_file,
                                    const std::string& world_url, std::vector<proxy::WorldCapabilityProxy>& proxies);

// Requests to end a running world, written from a signal handler or another thread and read by
// the wait. The first interrupt is passed on to the world's process group as SIGINT (as a
// terminal would, the world having a group of its own); a second one, or a termination, ends the
// group: SIGTERM, then SIGKILL after kWorldStopGrace.
struct WorldStopRequests {
  std::atomic<int> interrupts{0};
  std::atomic<bool> terminate{false};
};

// How long a world and what it started get between SIGTERM and SIGKILL, when asked to end and
// when the world has ended and leaves processes behind in its group.
inline constexpr std::chrono::seconds kWorldStopGrace{5};

// Told of each step as it happens. A step that throws (an error of ours) stops the world with
// outcome "failed" and the error goes on to the caller of run_world.
class WorldRunSteps {
 public:
  virtual ~WorldRunSteps() = default;
  // Just before the world starts: from here the run must end with an outcome, so the caller
  // routes its stop requests (signals) to the run's WorldStopRequests.
  virtual void starting() {}
  // The world runs and its run is registered.
  virtual void started(const StartedWorld&) {}
  virtual void agent_started(const StartedWorldAgent&) {}
  // The final stop failed: the run may be left registered.
  virtual void warning(const std::string&) {}
};

struct WorldRunEnd {
  // "stopped" or "failed".
  std::string outcome;
  util::ExitStatus status;
  // The world was ended on request (SIGTERM to its group and, past the grace, SIGKILL).
  bool stopped_on_request = false;
};

// The run from start to end. Before the world starts a failure leaves nothing behind; after,
// the world is stopped with outcome "failed" before the error is thrown, except a failure of the
// wait itself ("failed to wait for world process: {}"), which leaves the run unfinished. The
// outcome: "stopped" for exit code 0, for SIGINT or SIGTERM, and for a world ended on request;
// "failed" otherwise. Once the world has ended, processes it left in its group get SIGTERM and,
// past the grace, SIGKILL.
WorldRunEnd run_world(const WorldRunOptions& options, daemon_api::client::RunRegistrar& registrar, WorldRunSteps& steps,
                      WorldStopRequests& requests);

}  // namespace zorvane::world_lifecycle
