/*
 * Runs a world from a folder or URL to its end: it resolves the source, reads its config, starts
 * the world server as a run registered through the daemon registrar, optionally starts an agent
 * once the world answers its health check, then waits for the world process and records the
 * outcome with stop_world. Errors before the start end the process through util::exit_error. After
 * the start, each error path first stops the run as "failed" through stop_quietly, so the run is
 * never left open. The returned value is the world's exit code, or 1 when it ended by a signal.
 */
#include "cli/world_run.hpp"

#include "agent/names.hpp"
#include "daemon/client/client_registrar.hpp"
#include "sandbox/sandbox.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "world/client.hpp"
#include "world/lifecycle/lifecycle.hpp"
#include "world/source.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace zorvane::cli {

namespace fs = std::filesystem;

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

// "agent" and "agent/" are the bare word; "./agent" names a folder.
bool is_bare_agent_word(const fs::path& path) {
  // Empty pieces are dropped because std::filesystem yields an empty last element for a trailing
  // slash, so "agent/" gives {"agent"}, while "./agent" gives {".", "agent"} and is not the bare
  // word.
  std::vector<std::string> pieces;
  for (const fs::path& piece : path) {
    if (!piece.empty()) pieces.push_back(piece.string());
  }
  return !path.is_absolute() && pieces == std::vector<std::string>{"agent"};
}

// An install policy other than the default Prompt counts as an agent option, just like the
// optional fields.
bool has_agent_options(const WorldRunOptions& options) {
  return options.agent_name || options.model || options.agent_version || options.agent_dir ||
         options.agent_install != vocabulary::InstallPolicy::Prompt || options.sandbox;
}

// A failed stop is not reported where another error follows.
void stop_quietly(world::lifecycle::StartedWorld& started, daemon::client::RunRegistrar& registrar) {
  try {
    // Passes the child so stop_world can deal with the still-running world; the zero duration is
    // the grace it is given.
    world::lifecycle::stop_world(
        {started.prepared.run_file, started.prepared.run_id, "failed", &started.child, std::chrono::milliseconds(0)},
        registrar);
  } catch (const util::Error&) {
  }
}

}  // namespace

int run_default_world(const WorldRunOptions& options) {
  const fs::path& path = options.path;
  if (is_bare_agent_word(path)) {
    struct stat info;
    // The word is only rejected when nothing named "agent" exists; lstat means a dangling symlink
    // still counts as a folder to try.
    if (::lstat(path.c_str(), &info) != 0) {
      util::exit_error("`zorvane agent` is not a command; start an agent with `zorvane claude`");
    }
  }
  world::NoopWorldSourceReporter reporter;
  const world::ResolvedWorldSource source =
      util::or_exit([&] { return world::resolve_source_with_reporter(utf8::lossy_path(path), reporter); });
  const world::WorldConfig config = util::or_exit([&] { return world::from_game_dir(source.dir); });
  // The command is needed because start.command is filled from it below.
  if (!config.run.command) util::exit_error("world.toml must declare [run].command for Zorvane to run it");

  std::optional<fs::path> resume;
  if (options.resume) {
    struct stat info;
    // stat follows symlinks, so a link to a regular file is accepted; a directory or a missing
    // path ends the process.
    if (::stat(options.resume->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      util::exit_error("resume snapshot not found: " + utf8::lossy_path(*options.resume));
    }
    resume = agent::absolutize_path(*options.resume);
  }

  world::lifecycle::WorldStartOptions start;
  start.command = *config.run.command;
  // Two separate calls, so the operator and spectator tokens are distinct.
  start.operator_token = world::lifecycle::generate_operator_token();
  start.spectator_token = world::lifecycle::generate_operator_token();
  start.extra_env = sandbox::Sandbox::configure(config).world_env(options.port);
  start.world_dir = source.dir;
  // Must match the base path given to the health check before the agent starts.
  start.base_path = "/";
  if (options.record_dir) start.record_dir = agent::absolutize_path(*options.record_dir);
  start.run_dir = options.run_dir;
  start.resume = resume;
  start.port = options.port;
  start.record = options.record;
  start.log_in_command_file = true;

  // The terminal's interrupt belongs to the world, which shares our process group; this process
  // waits for it and records how it ended. Ignored from before the start, as the start registers
  // the run once the world runs: an interrupt then must not end this process and leave the run
  // unrecorded. Children start with the default again.
  std::signal(SIGINT, SIG_IGN);
  daemon::client::DaemonClientRegistrar registrar;
  world::lifecycle::StartedWorld started =
      util::or_exit([&] { return world::lifecycle::start_world(start, registrar); });
  std::fprintf(stderr, "Run: %s\nWorld: %s\nLog: %s\n", utf8::lossy_path(started.prepared.run_file).c_str(),
               started.url.c_str(), utf8::lossy_path(started.prepared.log_file).c_str());

  if (!options.agent) {
    // The world is already running, so it is stopped as failed before the error; 2 is returned
    // rather than exiting so the caller sees that code.
    if (has_agent_options(options)) {
      stop_quietly(started, registrar);
      std::fputs("Error: --agent is required when passing agent options\n", stderr);
      return 2;
    }
  } else {
    try {
      // The agent only starts after the world answers on "/" within 30 s; a time-out or a failed
      // agent start stops the run as failed and ends the process.
      world::wait_for_health(options.port, "/", std::chrono::seconds(30));
      const StartedCliAgent agent =
          start_cli_agent(config, options, started.prepared.run_dir, started.prepared.run_file, started.url);
      std::fprintf(stderr, "Agent: %s\nAttach: %s\n", utf8::lossy_path(agent.dir).c_str(),
                   agent.attach_command.c_str());
    } catch (const util::Error& e) {
      stop_quietly(started, registrar);
      util::exit_error(e);
    }
  }

  util::ExitStatus status(0);
  try {
    status = started.child.wait();
  } catch (const util::Error& e) {
    util::exit_error(std::string("failed to wait for world process: ") + e.what());
  }
  // Exit code 0 gives "stopped" and status 0; code 3 gives "failed" and 3; death by SIGINT or
  // SIGTERM gives "stopped" but status 1; any other signal gives "failed" and 1.
  std::string outcome = "failed";
  int exit_status = 1;
  if (const auto code = status.code()) {
    outcome = *code == 0 ? "stopped" : "failed";
    exit_status = *code;
  } else if (const auto signal = status.signal(); signal && (*signal == SIGINT || *signal == SIGTERM)) {
    outcome = "stopped";
  }
  try {
    // No child is passed because the world has already ended; a failure to record is only a
    // warning and does not change the returned status.
    world::lifecycle::stop_world(
        {started.prepared.run_file, started.prepared.run_id, outcome, nullptr, std::chrono::milliseconds(0)},
        registrar);
  } catch (const util::Error& e) {
    std::fprintf(stderr, "Warning: %s\n", e.what());
  }
  return exit_status;
}

}  // namespace zorvane::cli
