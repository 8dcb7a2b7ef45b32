// The world run: the root command's own arguments, read when no command is named.
#include "cli/commands/world.hpp"

#include "cli/command.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "world_lifecycle/world_run.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace zorvane::cli::commands {

using args::Arg;

// These are the root command's own arguments. The defaults ".", 8080 and "prompt" match the
// WorldArgs initializers, and read_world takes each name declared here.
std::vector<args::Arg> world_args() {
  return {
      path(Arg::positional("path", "PATH")).with_default("."),
      u16(Arg::option("port", "PORT")).with_short('p').with_default("8080"),
      Arg::flag("record"),
      path(Arg::option("record_dir", "RECORD_DIR")),
      path(Arg::option("run_dir", "RUN_DIR")),
      path(Arg::option("resume", "RESUME")),
      text(Arg::option("agent", "AGENT")),
      text(Arg::option("agent_name", "AGENT_NAME")),
      text(Arg::option("model", "MODEL")),
      text(Arg::option("agent_version", "AGENT_VERSION")).with_help("Require this exact provider CLI version"),
      install_policy(Arg::option("agent_install", "AGENT_INSTALL"))
          .with_default("prompt")
          .with_help("Installation policy for a missing provider CLI"),
      path(Arg::option("agent_dir", "AGENT_DIR")),
      text(Arg::option("multiplexer", "MULTIPLEXER")),
      text(Arg::option("terminal_session", "TERMINAL_SESSION")),
      text(Arg::option("terminal_name", "TERMINAL_NAME")),
      Arg::flag("sandbox"),
  };
}

WorldArgs read_world(args::Matches& m) {
  WorldArgs w;
  // path has a default, so required always yields a value.
  w.path = required(m, "path");
  // port also has a default, "8080", so read_u16 always has text to parse.
  w.port = read_u16(m, "port");
  w.record = flag(m, "record");
  w.record_dir = m.take_one("record_dir");
  w.run_dir = m.take_one("run_dir");
  w.resume = m.take_one("resume");
  w.agent = m.take_one("agent");
  w.agent_name = m.take_one("agent_name");
  w.model = m.take_one("model");
  w.agent_version = m.take_one("agent_version");
  w.agent_install = read_install_policy(m, "agent_install");
  w.agent_dir = m.take_one("agent_dir");
  w.multiplexer = m.take_one("multiplexer");
  w.terminal_session = m.take_one("terminal_session");
  w.terminal_name = m.take_one("terminal_name");
  w.sandbox = flag(m, "sandbox");
  return w;
}

namespace world_cmd {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = world_lifecycle;

// "agent" and "agent/" are the bare word; "./agent" names a folder.
bool is_bare_agent_word(const fs::path& path) {
  // Only non-empty components are kept, so "agent/" (whose last piece is empty) compares equal to
  // "agent". "./agent" yields "." and "agent" and does not match.
  std::vector<std::string> pieces;
  for (const fs::path& piece : path) {
    if (!piece.empty()) pieces.push_back(piece.string());
  }
  return !path.is_absolute() && pieces == std::vector<std::string>{"agent"};
}

// Returns true when any agent-specific option was given. An install policy other than Prompt, or
// --sandbox, also counts.
bool has_agent_options(const lifecycle::WorldRunOptions& options) {
  return options.agent_name || options.model || options.agent_version || options.agent_dir ||
         options.agent_install != vocabulary::InstallPolicy::Prompt || options.sandbox;
}

// Agent options without an agent, found once the world runs.
class AgentOptionsWithoutAgent : public util::Error {
 public:
  // Thrown from started and caught in run_world below, which reports it with status 2 instead of
  // through exit_error.
  AgentOptionsWithoutAgent() : util::Error("--agent is required when passing agent options") {}
};

// Ctrl+C, SIGTERM and SIGHUP once the world starts: each is a request to the run, which ends
// with an outcome however it is ended.
lifecycle::WorldStopRequests stop_requests;

// Runs as a signal handler, so it only makes atomic updates: each SIGINT adds one to the interrupt
// count, while SIGTERM and SIGHUP set the terminate flag.
void note_stop_request(int signal) {
  if (signal == SIGINT) {
    stop_requests.interrupts.fetch_add(1);
  } else {
    stop_requests.terminate.store(true);
  }
}

class WorldRunLines : public lifecycle::WorldRunSteps {
 public:
  explicit WorldRunLines(const lifecycle::WorldRunOptions& options) : options_(options) {}

  // Handlers are installed only when the run reaches starting, so signals that arrive earlier keep
  // their default effect. SA_RESTART resumes interrupted system calls instead of failing them with
  // EINTR.
  void starting() override {
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  }
  void started(const lifecycle::StartedWorld& world) override {
    // The run, world and log lines go to standard error, and the paths are made printable even
    // when they are not valid UTF-8.
    std::fprintf(stderr, "Run: %s\nWorld: %s\nLog: %s\n", utf8::lossy_path(world.prepared.run_file).c_str(),
                 world.url.c_str(), utf8::lossy_path(world.prepared.log_file).c_str());
    // The check comes after the run and log paths are printed, so those files are named even when
    // the run stops on this error.
    if (!options_.agent && has_agent_options(options_)) throw AgentOptionsWithoutAgent();
  }
  void agent_started(const lifecycle::StartedWorldAgent& agent) override {
    // One pair of lines is printed for each agent that starts: its directory and the command that
    // attaches to it.
    std::fprintf(stderr, "Agent: %s\nAttach: %s\n", utf8::lossy_path(agent.dir).c_str(), agent.attach_command.c_str());
  }
  void warning(const std::string& message) override { std::fprintf(stderr, "Warning: %s\n", message.c_str()); }

 private:
  // This is a reference, so the options must outlive this object; run_world declares options
  // before lines.
  const lifecycle::WorldRunOptions& options_;
};

}  // namespace
}  // namespace world_cmd

int run_world(WorldArgs& args) {
  using namespace world_cmd;
  lifecycle::WorldRunOptions options;
  options.path = args.path;
  options.port = args.port;
  options.record = args.record;
  // Each optional path is copied only when it was given; otherwise the options field keeps its own
  // initial value.
  if (args.record_dir) options.record_dir = *args.record_dir;
  if (args.run_dir) options.run_dir = *args.run_dir;
  if (args.resume) options.resume = *args.resume;
  options.agent = args.agent;
  options.agent_name = args.agent_name;
  options.model = args.model;
  options.agent_version = args.agent_version;
  options.agent_install = args.agent_install;
  if (args.agent_dir) options.agent_dir = *args.agent_dir;
  options.multiplexer = args.multiplexer;
  options.terminal_session = args.terminal_session;
  options.terminal_name = args.terminal_name;
  options.sandbox = args.sandbox;

  // A bare "agent" that names nothing on disk is taken to be a mistyped command. lstat means even
  // a dangling symlink called agent counts as a path.
  if (is_bare_agent_word(options.path)) {
    struct stat info;
    if (::lstat(options.path.c_str(), &info) != 0) {
      util::exit_error("`zorvane agent` is not a command; start an agent with `zorvane claude`");
    }
  }
  daemon_api::client::DaemonClientRegistrar registrar;
  WorldRunLines lines(options);
  try {
    const lifecycle::WorldRunEnd end = lifecycle::run_world(options, registrar, lines, stop_requests);
    // A final status that carries no code becomes exit status 1.
    return end.status.code().value_or(1);
  } catch (const AgentOptionsWithoutAgent& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    // This error returns status 2 normally instead of ending the process through exit_error.
    return 2;
  } catch (const error::Error& e) {
    // Other errors thrown by run_world end the process through exit_error.
    util::exit_error(e);
  }
}

}  // namespace zorvane::cli::commands
