/*
 * Runs one world from start to end: it resolves the world source, reads its configuration, starts
 * the world registered with the daemon, starts an agent once the world is healthy when one is
 * asked for, then polls the world until it ends or a stop request ends it, and records the outcome
 * with stop_world. The WorldRunSteps hooks are called in the order starting, started,
 * agent_started, with warning only when the final stop fails. A caught failure after the world has
 * started stops it with outcome "failed" before the error goes on. A failure of the wait itself is
 * thrown without that stop. The capability proxies live in run_world, so they serve until it
 * returns.
 */
#include "world_lifecycle/world_run.hpp"

#include "agent/names.hpp"
#include "sandbox/sandbox.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "world/client.hpp"
#include "world/source.hpp"

#include <sys/stat.h>

#include <csignal>
#include <thread>

namespace zorvane::world_lifecycle {

namespace fs = std::filesystem;

// Nothing here fills in the ${...} placeholders; the text is passed to the agent start exactly as
// written.
const std::string_view kWorldAgentSystemPrompt =
    "You are a being living in your world.\n"
    "Your name is ${WORLD_AGENT_NAME}.\n"
    "Your workspace is ${WORKSPACE_DIR}. Only work inside this directory.\n"
    "Make sure to keep your workspace clean and well organized.\n"
    "The files in your workspace are yours to evolve.\n"
    "These files are your memory that persists across sessions. Anything not in your workspace will be forgotten.\n"
    "The source for your world is available under ${WORKSPACE_DIR}/world.\n"
    "\n"
    "Among your workspace, you have two memory files:\n"
    "- EPISODIC_MEMORY.md describes how to record what happened. Actual entries are appended to "
    "EPISODIC_MEMORY.jsonl - never rewrite or delete old ones.\n"
    "- SEMANTIC_MEMORY.md is for techniques and knowledge you have learned.\n"
    "\n"
    "Embody SOUL.md's persona and tone.\n"
    "\n"
    "When starting a new session, start by reading the files in your workspace to refresh your memory.\n"
    "\n"
    "Periodically take a step back and revise your workspace and memory files. You don't want to forget what you "
    "have experienced and learned.\n"
    "\n"
    "When using the bash tool with timeout, always keep the timeout duration under 30s.\n"
    "\n"
    "Prefer observing and acting directly over using scripts.\n"
    "\n"
    "Note: There is an automated stop hook. If you end your turn, a user message asking to please continue will be "
    "sent automatically. Just continue doing whatever you want to do. Avoid wasting time in an endless response loop "
    "with the stop hook.\n"
    "\n"
    "World base URL: ${WORLD_BASE_URL}\n"
    "${SESSION_LINE}\n"
    "\n"
    "Fetch capabilities with: ${SKILL_CURL} ${SKILL_URL}\n";

namespace {

// A failed stop is not reported where another error follows.
void stop_quietly(StartedWorld& started, daemon_api::client::RunRegistrar& registrar) {
  // It passes the child so stop_world can end the still-running world, with outcome "failed". A
  // util::Error from the stop is swallowed so the caller's rethrow keeps the original error.
  try {
    stop_world(
        {started.prepared.run_file, started.prepared.run_id, "failed", &started.child, std::chrono::milliseconds(0)},
        registrar);
  } catch (const util::Error&) {
  }
}

// Waits for the world, acting on stop requests as they come; the world is reaped only once its
// group has been ended.
util::ExitStatus wait_for_world(util::Child& child, WorldStopRequests& requests, bool& stopped_on_request) {
  // Counts the interrupts already forwarded, so each new one sends a single SIGINT. For example,
  // when interrupts goes from 0 to 1, SIGINT is sent and this becomes 1; when it reaches 2, the
  // group is ended instead.
  int interrupts_passed = 0;
  for (;;) {
    // Checked first, so a world that exits by itself still has the processes left in its group
    // ended before it is reaped.
    if (child.has_ended()) return child.end_with_group(kWorldStopGrace);
    const int interrupts = requests.interrupts.load();
    if (requests.terminate.load() || interrupts > 1) {
      stopped_on_request = true;
      return child.end_with_group(kWorldStopGrace);
    }
    if (interrupts > interrupts_passed) {
      interrupts_passed = interrupts;
      child.kill_group(SIGINT);
    }
    // Polled: a signal handler can only leave a note, and the world's end sends nothing here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

WorldRunEnd run_world(const WorldRunOptions& options, daemon_api::client::RunRegistrar& registrar, WorldRunSteps& steps,
                      WorldStopRequests& requests) {
  world::NoopWorldSourceReporter reporter;
  const world::ResolvedWorldSource source =
      world::resolve_source_with_reporter(utf8::lossy_path(options.path), reporter);
  const world::WorldConfig config = world::from_game_dir(source.dir);
  // Thrown before any token, folder or process is made, so nothing is left behind.
  if (!config.run.command) throw util::Error("world.toml must declare [run].command for Zorvane to run it");

  std::optional<fs::path> resume;
  if (options.resume) {
    struct stat info;
    // stat follows symbolic links, so a link to a regular file is accepted; a folder or a missing
    // path is refused.
    if (::stat(options.resume->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw util::Error("resume snapshot not found: " + utf8::lossy_path(*options.resume));
    }
    resume = agent::absolutize_path(*options.resume);
  }

  WorldStartOptions start;
  start.command = *config.run.command;
  // The operator and spectator tokens are two separate calls, so they differ from each other.
  start.operator_token = generate_operator_token();
  start.spectator_token = generate_operator_token();
  start.extra_env = sandbox::Sandbox::configure(config).world_env(options.port);
  start.world_dir = source.dir;
  start.base_path = "/";
  if (options.record_dir) start.record_dir = agent::absolutize_path(*options.record_dir);
  start.run_dir = options.run_dir;
  start.resume = resume;
  start.port = options.port;
  start.record = options.record;
  start.log_in_command_file = true;

  // The agents' capability proxies serve until the run has ended.
  std::vector<proxy::WorldCapabilityProxy> proxies;
  // Called before start_world, so the caller routes its signals to `requests` before there is a
  // world to stop.
  steps.starting();
  StartedWorld started = start_world(start, registrar);
  try {
    steps.started(started);
    if (options.agent) {
      // The agent joins only after the world answers healthy at "/" within 30 seconds; a timeout
      // goes through the catch below and stops the world.
      world::wait_for_health(options.port, "/", std::chrono::seconds(30));
      steps.agent_started(start_world_agent(config, options, started.prepared.run_dir, started.prepared.run_file,
                                            started.url, proxies));
    }
  } catch (const error::Error&) {
    stop_quietly(started, registrar);
    throw;
  }

  // The "failed" outcome and exit status 0 are placeholders; both are overwritten once the wait
  // returns.
  WorldRunEnd end{"failed", util::ExitStatus(0)};
  try {
    // A wait failure is rethrown with a prefix, and stop_world is never reached, so the run stays
    // unfinished.
    end.status = wait_for_world(started.child, requests, end.stopped_on_request);
  } catch (const util::Error& e) {
    throw util::Error(std::string("failed to wait for world process: ") + e.what());
  }
  end.outcome = world_outcome(end.status, end.stopped_on_request);
  try {
    // No child is passed this time, because the wait has already ended the group and reaped the
    // world.
    stop_world({started.prepared.run_file, started.prepared.run_id, end.outcome, nullptr, std::chrono::milliseconds(0)},
               registrar);
  } catch (const util::Error& e) {
    // A failing final stop only warns; the end is still returned, so the caller can report the
    // exit status.
    steps.warning(e.what());
  }
  return end;
}

}  // namespace zorvane::world_lifecycle
