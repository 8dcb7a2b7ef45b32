// World.start, World.stop and the teardown they share. The world runs from its command file in
// a tmux window or a vaskel pane, never as a child of this process. The launch runs with the
// interpreter lock released (the World stays exclusively borrowed), and its waits hear Ctrl+C:
// an interrupted health wait tears the world down as "interrupted".

#include "agent/command_file.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "grace.hpp"
#include "multiplexer/tmux.hpp"
#include "records.hpp"
#include "run/recordings.hpp"
#include "sandbox/sandbox.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "world.hpp"
#include "world/client.hpp"
#include "world_lifecycle/lifecycle.hpp"
#include "world_lifecycle/terminal_world.hpp"

#include <ctime>
#include <thread>

namespace zorvane::python {

namespace fs = std::filesystem;
namespace lifecycle = world_lifecycle;

namespace {

constexpr std::chrono::milliseconds kTmuxStopCheck{100};

std::string default_terminal_session(const World& world, multiplexer::MultiplexerKind kind) {
  if (kind == multiplexer::MultiplexerKind::Vaskel) return "default";
  std::string name = lifecycle::sanitize_terminal_name(world.dir.filename().string());
  if (name.empty()) name = "world";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return name + "-" + stamp;
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// Through the tmux driver, whose targets are exact: a plain name would reach a session that only
// begins with it ("world-x" finds "world-x-copy" once "world-x" is gone).
bool world_tmux_target_exists(const std::string& session, const std::optional<std::string>& window) {
  return multiplexer::tmux::target_exists(multiplexer::TmuxTarget{session, window, std::nullopt});
}

void kill_terminal_target(const multiplexer::MultiplexerTarget& target) {
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&target)) {
    multiplexer::tmux::kill_target(tmux->session, tmux->window);
  } else {
    try {
      multiplexer::stop_with_grace(target, std::chrono::milliseconds(0));
    } catch (const util::Error&) {
      // Killed as far as vaskel lets us; the caller reports its own failure.
    }
  }
}

// The world's terminal and sidecars stopped, the run finished with `outcome` and unregistered.
void teardown_with_outcome(World& world, std::chrono::milliseconds grace, const std::string& outcome) {
  for (const auto& target : std::exchange(world.sidecar_targets, {})) {
    try {
      multiplexer::stop_with_grace(target, grace);
    } catch (const util::Error&) {
      // A sidecar that outlives its stop does not keep the world's run open.
    }
  }
  // Before the world: a world that refuses to stop must not keep the agents' doors open.
  for (auto& capability_proxy : std::exchange(world.capability_proxies, {})) capability_proxy.stop();
  if (world.terminal_target) {
    const multiplexer::MultiplexerTarget target = *std::exchange(world.terminal_target, std::nullopt);
    multiplexer::stop_with_grace(target, grace);
    world.tmux_session.reset();
    world.tmux_window.reset();
    world.owns_tmux_session = false;
  } else if (world.tmux_session) {
    const std::string session = *std::exchange(world.tmux_session, std::nullopt);
    const std::optional<std::string> window = std::exchange(world.tmux_window, std::nullopt);
    const multiplexer::TmuxTarget target{session, window, std::nullopt};
    if (world_tmux_target_exists(session, window)) {
      multiplexer::tmux::send_ctrl_c(target);
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < deadline && world_tmux_target_exists(session, window)) {
        std::this_thread::sleep_for(kTmuxStopCheck);
      }
    }
    if (world.owns_tmux_session) {
      multiplexer::tmux::kill_target(session, std::nullopt);
    } else if (window && world_tmux_target_exists(session, window)) {
      multiplexer::tmux::kill_target(session, window);
    }
    world.owns_tmux_session = false;
  }
  daemon_api::client::DaemonClientRegistrar registrar;
  // Forgotten only once the run is finished: after a refused outcome a later stop still
  // unregisters it.
  lifecycle::finish_world_run(world.run_file, world.run_id, outcome, registrar);
  world.run_id.reset();
}

void teardown_quietly(World& world, const std::string& outcome) {
  try {
    teardown_with_outcome(world, std::chrono::milliseconds(0), outcome);
  } catch (const util::Error&) {
    // The start's own failure is what the caller reports.
  }
}

binding::Pairs world_process_env(const World& world, std::uint16_t port) {
  if (!world_uses_run_command(world)) return {};
  binding::Pairs env{{"WORLD_HOST", "127.0.0.1"},
                     {"WORLD_PORT", std::to_string(port)},
                     {"WORLD_BASE_PATH", world.base_path},
                     {"WORLD_RECORD", world.record ? "true" : "false"}};
  if (world.record_dir) env.emplace_back("WORLD_RECORD_DIR", utf8::lossy_path(*world.record_dir));
  if (world.resume_path) env.emplace_back("WORLD_RESUME_PATH", utf8::lossy_path(*world.resume_path));
  if (world.operator_token) env.emplace_back("WORLD_OPERATOR_TOKEN", *world.operator_token);
  for (auto& pair : sandbox::Sandbox::configure(world.world_config).world_env(port)) env.push_back(pair);
  return env;
}

std::string terminal_start_error(const std::string& error, const fs::path& command_file, const fs::path& log_file) {
  return error + "\ncommand file: " + utf8::lossy_path(command_file) + "\nlog file: " + utf8::lossy_path(log_file);
}

bool world_is_running(const World& world) {
  if (world.tmux_session && world_tmux_target_exists(*world.tmux_session, world.tmux_window)) return true;
  return world.terminal_target && multiplexer::exists(*world.terminal_target);
}

struct StartArguments {
  std::uint16_t port;
  std::optional<fs::path> run_dir;
  std::string base_path;
  bool record;
  std::optional<fs::path> record_dir;
  std::optional<fs::path> resume;
  std::uint64_t health_timeout;
  std::uint64_t port_wait;
  std::optional<fs::path> command_file;
  std::optional<fs::path> log_file;
  std::string multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> tmux_session;
};

// Polls /api.md until a 200, the deadline or the terminal's end; every failure tears the world
// down first.
void wait_until_healthy(World& world, binding::ReleasedLock& released) {
  const std::string path = world::join_url_path(world.base_path, "/api.md");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(world.health_timeout);
  const fs::path command_file = world.command_file.value_or(fs::path());
  const fs::path log_file = world.log_file.value_or(fs::path());
  const auto fail = [&](const std::string& heading) {
    teardown_quietly(world, "failed");
    throw util::Error(heading + "\ncommand file: " + utf8::lossy_path(command_file) +
                      "\nlog file: " + utf8::lossy_path(log_file) + "\n\n" + lifecycle::log_tail(log_file));
  };
  for (int attempt = 1;; ++attempt) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("world did not become healthy at " + world_url(world) + " within " + std::to_string(world.health_timeout) +
           "s");
    }
    if (world.tmux_session && !world_tmux_target_exists(*world.tmux_session, world.tmux_window)) {
      fail("world tmux target exited before becoming healthy");
    }
    if (world.terminal_target && !multiplexer::exists(*world.terminal_target)) {
      fail("world terminal target exited before becoming healthy");
    }
    try {
      if (world::request("GET", *world.port, path, {}, "").status == 200) return;
    } catch (const util::Error&) {
      // Not answering yet.
    }
    try {
      released.sleep(world::health_pause(attempt));
    } catch (const binding::Interrupted&) {
      teardown_quietly(world, "interrupted");
      throw;
    }
  }
}

WorldStartResult launch(World& world, const StartArguments& args, binding::ReleasedLock& released) {
  world.port = args.port;
  world.base_path = world::normalize_base_path(args.base_path);
  if (!world_uses_run_command(world)) throw util::Error("world.toml must declare [run].command for Zorvane to run it");
  if (world.base_path != "/") throw util::Error("world.toml [run].command is configured, so base_path must be '/'");
  if (args.resume) {
    if (!util::names_regular_file(*args.resume)) {
      throw util::Error("resume snapshot not found: " + utf8::lossy_path(*args.resume));
    }
    std::error_code error;
    world.resume_path = args.resume->is_absolute() ? *args.resume : fs::current_path(error) / *args.resume;
  } else {
    world.resume_path.reset();
  }
  world.record = args.record;
  world.operator_token = lifecycle::generate_operator_token();
  world.spectator_token = lifecycle::generate_operator_token();
  world.health_timeout = args.health_timeout;
  world.port_wait = args.port_wait;
  const multiplexer::MultiplexerKind kind = multiplexer::parse_kind(args.multiplexer);
  const std::optional<std::string> given = args.terminal_session ? args.terminal_session : args.tmux_session;
  const std::string session = is_blank(given) ? default_terminal_session(world, kind) : *given;

  lifecycle::WorldStartOptions options;
  options.command = run_command_or_none(world).value_or(std::vector<std::string>{});
  options.extra_env = sandbox::Sandbox::configure(world.world_config).world_env(args.port);
  options.replay_command = replay_command_or_none(world).value_or(std::vector<std::string>{});
  options.operator_token = world.operator_token;
  options.spectator_token = world.spectator_token;
  options.world_dir = world.dir;
  options.base_path = world.base_path;
  options.record_dir = args.record_dir;
  options.run_dir = args.run_dir;
  options.resume = world.resume_path;
  options.command_file = args.command_file;
  options.log_file = args.log_file;
  options.port = args.port;
  options.record = args.record;
  lifecycle::PreparedWorld prepared = lifecycle::prepare_world(options);
  world.record_dir = prepared.record_dir;
  world.command_file = prepared.command_file;
  world.log_file = prepared.log_file;
  world.run_file = prepared.run_file;
  world.run_id = prepared.run_id;
  // The run's shared-memory folder, handed to sandboxed agents; the world's own /dev/shm stays.
  world.shm_dir = prepared.run_dir / "shm";
  util::create_dir_all(*world.shm_dir, 0700);

  lifecycle::wait_for_free_port(args.port, std::chrono::seconds(args.port_wait),
                                [&](std::chrono::milliseconds pause) { released.sleep(pause); });
  const bool session_existed = kind == multiplexer::MultiplexerKind::Tmux && multiplexer::tmux::session_exists(session);
  const multiplexer::EnvPairs env = prepared.command.env();

  multiplexer::TerminalStartRequest request;
  request.name = kind == multiplexer::MultiplexerKind::Tmux ? "world-0" : prepared.run_id + "-world-0";
  request.label = "world-0";
  if (kind == multiplexer::MultiplexerKind::Vaskel) request.workspace = prepared.run_id;
  request.session = session;
  request.kind = "world";
  request.command_file = prepared.command_file;
  request.cwd = world.dir;
  request.log_file = prepared.log_file;
  // The tokens stay in the 0700 command file, off the multiplexer's command line.
  request.env = agent::public_pairs(env);
  request.multiplexer = kind;
  request.new_workspace = kind == multiplexer::MultiplexerKind::Vaskel;
  multiplexer::StartedTerminal started;
  try {
    started = multiplexer::start_terminal(request);
  } catch (const util::Error& e) {
    throw util::Error(terminal_start_error(e.what(), prepared.command_file, prepared.log_file));
  }
  std::optional<std::string> placement;
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&started.target)) {
    world.tmux_session = tmux->session;
    world.tmux_window = tmux->window;
    world.owns_tmux_session = !session_existed;
    placement = tmux->session;
  } else {
    placement = std::get<multiplexer::VaskelTarget>(started.target).workspace_id;
  }
  world.terminal_target = started.target;

  lifecycle::start_sidecars(world.world_config.run.sidecar,
                            {world.dir, prepared.run_dir, prepared.run_id, session, placement, kind, env},
                            [&](multiplexer::MultiplexerTarget target) { world.sidecar_targets.push_back(target); });
  std::string url;
  try {
    url = lifecycle::record_started_world(prepared, std::nullopt);
  } catch (const util::Error&) {
    kill_terminal_target(*world.terminal_target);
    throw;
  }
  try {
    daemon_api::client::DaemonClientRegistrar registrar;
    daemon_api::client::register_run(registrar, prepared.run_id, prepared.run_file,
                                     daemon_api::protocol::RunTarget(*world.terminal_target), std::nullopt);
  } catch (const util::Error&) {
    kill_terminal_target(*world.terminal_target);
    teardown_quietly(world, "failed");
    throw;
  }
  wait_until_healthy(world, released);
  return WorldStartResult{prepared.command.command,
                          run_command_or_none(world).value_or(std::vector<std::string>{}),
                          world_uses_run_command(world),
                          run_command_or_none(world),
                          world_process_env(world, args.port),
                          url,
                          prepared.command_file,
                          prepared.log_file,
                          world.run_file};
}

}  // namespace

PyObject* world_start(World& world, const binding::Args& args) {
  const StartArguments converted{args.u16(0, 8080),     args.optional_path(1), args.text(2, "/"),
                                 args.flag(3),          args.optional_path(4), args.optional_path(5),
                                 args.u64(6, 30),       args.u64(7, 120),      args.optional_path(8),
                                 args.optional_path(9), args.text(10, "tmux"), args.optional_text(11),
                                 args.optional_text(12)};
  WorldStartResult result;
  {
    binding::ReleasedLock released;
    if (world_is_running(world)) {
      if (!world.command_file) throw util::Error("world has not been started; no command file exists yet");
      if (!world.log_file) throw util::Error("world has not been started; no log file exists yet");
      const auto start_command = run_command_or_none(world).value_or(std::vector<std::string>{});
      result = WorldStartResult{start_command,
                                start_command,
                                world_uses_run_command(world),
                                run_command_or_none(world),
                                world_process_env(world, require_world_port(world)),
                                world_url(world),
                                *world.command_file,
                                *world.log_file,
                                world.run_file};
    } else {
      result = launch(world, converted, released);
    }
  }
  return binding::wrap<WorldStartResultClass>(std::move(result));
}

PyObject* world_stop(World& world, const binding::Args& args) {
  const std::chrono::milliseconds grace = grace_period(args.u64(0, 10));
  {
    binding::ReleasedLock released;
    std::vector<std::uint16_t> ports;
    for (const auto& capability_proxy : world.capability_proxies) ports.push_back(capability_proxy.port());
    if (world.port) ports.push_back(*world.port);
    std::optional<util::Error> failure;
    try {
      teardown_with_outcome(world, grace, "stopped");
    } catch (const util::Error& e) {
      failure = e;
    }
    lifecycle::kill_port_relays(ports);
    if (failure) throw *failure;
  }
  return binding::none();
}

PyObject* world_stop_teardown_with_outcome(World& world, const binding::Args& args) {
  const std::chrono::milliseconds grace = grace_period(args.u64(0));
  const std::string outcome = args.text(1);
  {
    binding::ReleasedLock released;
    teardown_with_outcome(world, grace, outcome);
  }
  return binding::none();
}

}  // namespace zorvane::python
