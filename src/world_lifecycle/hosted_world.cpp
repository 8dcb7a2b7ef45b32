/*
 * Starts, watches and stops a world hosted in a multiplexer terminal, keeping all of its state in
 * the caller's HostedWorld. start_hosted_world checks the [run] command, sets tokens and paths,
 * and prepares the command file through prepare_world. It then waits for the port, opens the
 * world's terminal (a fresh tmux session or a free world-{n} window), starts sidecars, records and
 * registers the run, and polls for health. A failure after the terminal exists goes through
 * stop_quietly, so what the start made is torn down. stop_hosted_world stops sidecars, capability
 * proxies and the terminal, in that order, before finishing the run record.
 */
#include "world_lifecycle/hosted_world.hpp"

#include "agent/command_file.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "multiplexer/terminal.hpp"
#include "multiplexer/tmux.hpp"
#include "sandbox/sandbox.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "world/client.hpp"
#include "world_lifecycle/lifecycle.hpp"
#include "world_lifecycle/terminal_world.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

namespace zorvane::world_lifecycle {

namespace fs = std::filesystem;

namespace {

// How often the health wait asks whether the world's terminal still runs.
constexpr std::chrono::milliseconds kTerminalCheck{250};

// More worlds than this in one tmux session is a mistake, not a plan.
constexpr std::uint32_t kMostWorldsPerSession = 1000;

// Returns null for a non-object or a missing key, so callers can chain lookups without further
// checks.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// A command array gives only its string items, so [1, "a"] gives {"a"}. A missing table, a missing
// key or a non-array gives nullopt.
std::optional<std::vector<std::string>> command_of(const nlohmann::json& config, const char* table) {
  const nlohmann::json* section = member(config, table);
  const nlohmann::json* command = section ? member(*section, "command") : nullptr;
  if (!command || !command->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : *command) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

std::string default_terminal_session(const HostedWorld& world, multiplexer::MultiplexerKind kind) {
  if (kind == multiplexer::MultiplexerKind::Vaskel) return "default";
  std::string name = sanitize_terminal_name(world.dir.filename().string());
  if (name.empty()) name = "world";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return name + "-" + stamp;
}

bool is_blank(const std::optional<std::string>& text) {
  // A missing text, an empty one, or one made only of spaces, tabs, CR and LF counts as blank.
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string world_window(std::uint32_t index) { return "world-" + std::to_string(index); }

// The world's own window: a session of its own at one run of tmux, as a world usually gets; in a
// session that exists, the first "world-{n}" its windows do not hold.
multiplexer::StartedTerminal start_world_window(HostedWorld& world, multiplexer::TerminalStartRequest request) {
  // Window 0 in a new session is tried first. When start_in_new_session gives nothing, the
  // session's window names are searched instead.
  world.terminal_index = 0;
  request.name = world_window(0);
  if (std::optional<multiplexer::StartedTerminal> started = multiplexer::tmux::start_in_new_session(request)) {
    return *started;
  }
  const std::vector<std::string> windows =
      multiplexer::tmux::window_names(request.session).value_or(std::vector<std::string>{});
  // With world-0 and world-1 taken, the index ends at 2. Reaching kMostWorldsPerSession throws
  // instead.
  while (std::find(windows.begin(), windows.end(), world_window(world.terminal_index)) != windows.end()) {
    if (++world.terminal_index == kMostWorldsPerSession) {
      throw util::Error("tmux session '" + request.session + "' already holds " +
                        std::to_string(kMostWorldsPerSession) + " worlds");
    }
  }
  request.name = world_window(world.terminal_index);
  request.session_exists = true;
  return multiplexer::start_terminal(request);
}

void stop_quietly(HostedWorld& world, const std::string& outcome) {
  try {
    // A zero grace means no wait between the Ctrl-C and the kill.
    stop_hosted_world(world, std::chrono::milliseconds(0), outcome);
  } catch (const util::Error&) {
    // The start's own failure is what the caller reports.
  }
}

// Polls /api.md at once and then at world::health_pause's growing pauses until a 200, the
// deadline or the terminal's end; every failure tears the world down first.
void wait_until_healthy(HostedWorld& world, const PauseFunction& pause) {
  const std::string path = world::join_url_path(world.base_path, "/api.md");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(world.health_timeout);
  const fs::path command_file = world.command_file.value_or(fs::path());
  const fs::path log_file = world.log_file.value_or(fs::path());
  // fail always throws. It tears the world down before building the message, whose log tail shows
  // why the world failed.
  const auto fail = [&](const std::string& heading) {
    stop_quietly(world, "failed");
    throw util::Error(heading + "\ncommand file: " + utf8::lossy_path(command_file) +
                      "\nlog file: " + utf8::lossy_path(log_file) + "\n\n" + log_tail(log_file));
  };
  // The first terminal check is due one kTerminalCheck after the wait begins, so a world that
  // answers quickly never runs the multiplexer.
  auto next_terminal_check = std::chrono::steady_clock::now() + kTerminalCheck;
  for (int attempt = 1;; ++attempt) {
    // With health_timeout 0 the deadline has already passed at the first check, so no request is
    // sent.
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("world did not become healthy at " + world_url(world) + " within " + std::to_string(world.health_timeout) +
           "s");
    }
    try {
      // Any status other than 200, and any thrown request error, counts as not yet healthy.
      if (world::request("GET", *world.port, path, {}, "").status == 200) return;
    } catch (const util::Error&) {
      // Not answering yet.
    }
    // Asking the multiplexer runs its program: every kTerminalCheck from the first one on, so a
    // world up within it is not kept waiting for the multiplexer.
    const auto now = std::chrono::steady_clock::now();
    if (world.terminal_target && now >= next_terminal_check) {
      next_terminal_check = now + kTerminalCheck;
      if (!multiplexer::exists(*world.terminal_target)) {
        const bool tmux = std::holds_alternative<multiplexer::TmuxTarget>(*world.terminal_target);
        fail(std::string("world ") + (tmux ? "tmux" : "terminal") + " target exited before becoming healthy");
      }
    }
    try {
      // attempt grows by one per loop, so world::health_pause sees 1, 2, 3 and so on in order.
      pause(world::health_pause(attempt));
    } catch (...) {
      // Given up by the caller (Ctrl+C): what started goes, and the caller's exception goes on.
      stop_quietly(world, "interrupted");
      throw;
    }
  }
}

}  // namespace

// Only an array counts; a [run].command of any other type is treated as absent.
bool world_uses_run_command(const HostedWorld& world) {
  const nlohmann::json* run = member(world.config, "run");
  const nlohmann::json* command = run ? member(*run, "command") : nullptr;
  return command && command->is_array();
}

std::optional<std::vector<std::string>> run_command_or_none(const HostedWorld& world) {
  return command_of(world.config, "run");
}

std::optional<std::vector<std::string>> replay_command_or_none(const HostedWorld& world) {
  return command_of(world.config, "replay");
}

std::uint16_t require_world_port(const HostedWorld& world) {
  if (!world.port) throw util::Error("world has not been started; call world.start(...) first");
  return *world.port;
}

std::string world_url(const HostedWorld& world) {
  std::string url = "http://localhost:" + std::to_string(require_world_port(world)) + world.base_path;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::vector<std::pair<std::string, std::string>> hosted_world_env(const HostedWorld& world, std::uint16_t port) {
  // Without a [run] command the world gets no variables at all, not even the sandbox's.
  if (!world_uses_run_command(world)) return {};
  std::vector<std::pair<std::string, std::string>> env{{"WORLD_HOST", "127.0.0.1"},
                                                       {"WORLD_PORT", std::to_string(port)},
                                                       {"WORLD_BASE_PATH", world.base_path},
                                                       {"WORLD_RECORD", world.record ? "true" : "false"}};
  if (world.record_dir) env.emplace_back("WORLD_RECORD_DIR", utf8::lossy_path(*world.record_dir));
  if (world.resume_path) env.emplace_back("WORLD_RESUME_PATH", utf8::lossy_path(*world.resume_path));
  if (world.operator_token) env.emplace_back("WORLD_OPERATOR_TOKEN", *world.operator_token);
  // The sandbox's variables come after the WORLD_* pairs.
  for (auto& pair : sandbox::Sandbox::configure(world.world_config).world_env(port)) env.push_back(pair);
  return env;
}

bool hosted_world_running(const HostedWorld& world) {
  return world.terminal_target && multiplexer::exists(*world.terminal_target);
}

void stop_hosted_world(HostedWorld& world, std::chrono::milliseconds grace, const std::string& outcome) {
  // exchange empties the list first, so a later stop does not retry a sidecar whose stop threw.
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
    // Only the world's own window or pane: a session it shares stays as it is.
    multiplexer::stop_with_grace(*world.terminal_target, grace);
    // Reset only after stop_with_grace returns. If that call throws, the target stays for the next
    // stop.
    world.terminal_target.reset();
  }
  const std::unique_ptr<daemon_api::client::RunRegistrar> registrar = daemon_api::client::route_registrar();
  // Forgotten only once the run is finished: after a refused outcome a later stop still
  // unregisters it.
  finish_world_run(world.run_file, world.run_id, outcome, *registrar);
  world.run_id.reset();
}

void stop_hosted_world_and_relays(HostedWorld& world, std::chrono::milliseconds grace) {
  // Taken first: the stop forgets the proxies.
  std::vector<std::uint16_t> ports;
  for (const auto& capability_proxy : world.capability_proxies) ports.push_back(capability_proxy.port());
  if (world.port) ports.push_back(*world.port);
  // The error is held so the relays are killed even when the stop fails, and is then rethrown.
  std::optional<util::Error> failure;
  try {
    stop_hosted_world(world, grace, "stopped");
  } catch (const util::Error& e) {
    failure = e;
  }
  kill_port_relays(ports);
  if (failure) throw *failure;
}

HostedWorldStarted start_hosted_world(HostedWorld& world, const HostedWorldStart& start, const PauseFunction& pause) {
  world.port = start.port;
  world.base_path = world::normalize_base_path(start.base_path);
  if (!world_uses_run_command(world)) throw util::Error("world.toml must declare [run].command for Zorvane to run it");
  // Checked after normalize_base_path: a world with a [run] command must be served at the root.
  if (world.base_path != "/") throw util::Error("world.toml [run].command is configured, so base_path must be '/'");
  if (start.resume) {
    if (!util::names_regular_file(*start.resume)) {
      throw util::Error("resume snapshot not found: " + utf8::lossy_path(*start.resume));
    }
    std::error_code error;
    // The world's terminal starts in world.dir, so a relative path would name a different file
    // there; it is made absolute against this process's current directory.
    world.resume_path = start.resume->is_absolute() ? *start.resume : fs::current_path(error) / *start.resume;
  } else {
    world.resume_path.reset();
  }
  world.record = start.record;
  // Two tokens are drawn separately from the same generator; both reach prepare_world through
  // options.
  world.operator_token = generate_operator_token();
  world.spectator_token = generate_operator_token();
  world.health_timeout = start.health_timeout;
  world.port_wait = start.port_wait;
  const multiplexer::MultiplexerKind kind = multiplexer::parse_kind(start.multiplexer);
  const std::string session =
      is_blank(start.terminal_session) ? default_terminal_session(world, kind) : *start.terminal_session;

  WorldStartOptions options;
  options.command = run_command_or_none(world).value_or(std::vector<std::string>{});
  options.extra_env = sandbox::Sandbox::configure(world.world_config).world_env(start.port);
  options.replay_command = replay_command_or_none(world).value_or(std::vector<std::string>{});
  options.operator_token = world.operator_token;
  options.spectator_token = world.spectator_token;
  options.world_dir = world.dir;
  options.base_path = world.base_path;
  options.record_dir = start.record_dir;
  options.run_dir = start.run_dir;
  options.resume = world.resume_path;
  options.command_file = start.command_file;
  options.log_file = start.log_file;
  options.port = start.port;
  options.record = start.record;
  PreparedWorld prepared = prepare_world(options);
  world.record_dir = prepared.record_dir;
  world.command_file = prepared.command_file;
  world.log_file = prepared.log_file;
  world.run_file = prepared.run_file;
  world.run_id = prepared.run_id;
  // The run's shared-memory folder, handed to sandboxed agents; the world's own /dev/shm stays.
  world.shm_dir = prepared.run_dir / "shm";
  // Mode 0700 keeps the run's shared-memory folder to its owner.
  util::create_dir_all(*world.shm_dir, 0700);

  // Called before any terminal exists, so nothing is running that a throw here would need to stop.
  wait_for_free_port(start.port, std::chrono::seconds(start.port_wait), pause);
  const multiplexer::EnvPairs env = prepared.command.env();
  const bool tmux = kind == multiplexer::MultiplexerKind::Tmux;
  // Reset for this start; start_world_window may raise terminal_index.
  world.terminal_index = 0;
  world.next_agent_index = 0;

  multiplexer::TerminalStartRequest request;
  // vaskel's agent name; a tmux window is named by start_world_window.
  request.name = prepared.run_id + "-world-0";
  request.label = "world-0";
  // For multiplexers other than tmux, the run id names a new workspace.
  if (!tmux) request.workspace = prepared.run_id;
  request.session = session;
  request.kind = "world";
  request.command_file = prepared.command_file;
  request.cwd = world.dir;
  request.log_file = prepared.log_file;
  // The tokens stay in the 0700 command file, off the multiplexer's command line.
  request.env = agent::public_pairs(env);
  request.multiplexer = kind;
  request.new_workspace = !tmux;
  multiplexer::StartedTerminal started;
  try {
    // A failure here is rethrown with the command file and log file paths added, so both can be
    // inspected.
    started = tmux ? start_world_window(world, request) : multiplexer::start_terminal(request);
  } catch (const util::Error& e) {
    throw util::Error(e.what() + std::string("\ncommand file: ") + utf8::lossy_path(prepared.command_file) +
                      "\nlog file: " + utf8::lossy_path(prepared.log_file));
  }
  std::optional<std::string> placement;
  // placement is the tmux session or the vaskel workspace id, so the sidecars open beside the
  // world.
  if (const auto* tmux_target = std::get_if<multiplexer::TmuxTarget>(&started.target)) {
    placement = tmux_target->session;
  } else {
    placement = std::get<multiplexer::VaskelTarget>(started.target).workspace_id;
  }
  // Stored before the steps that can fail, so stop_quietly can reach the terminal.
  world.terminal_target = started.target;

  SidecarStart sidecars{world.dir, prepared.run_dir, prepared.run_id, session, placement, kind, env};
  // A world in window world-2 gives its sidecars the prefix "world-2-"; index 0 adds no prefix.
  if (world.terminal_index > 0) sidecars.window_prefix = world_window(world.terminal_index) + "-";
  std::string url;
  try {
    start_sidecars(world.world_config.run.sidecar, sidecars,
                   [&](multiplexer::MultiplexerTarget target) { world.sidecar_targets.push_back(target); });
    url = record_started_world(prepared, std::nullopt);
    const std::unique_ptr<daemon_api::client::RunRegistrar> registrar = daemon_api::client::route_registrar();
    daemon_api::client::register_run(*registrar, prepared.run_id, prepared.run_file,
                                     daemon_api::protocol::RunTarget(*world.terminal_target), std::nullopt);
  } catch (const util::Error&) {
    // A failed start leaves nothing of its own running.
    stop_quietly(world, "failed");
    throw;
  }
  // No handler is needed here, because wait_until_healthy tears the world down on its own
  // failures.
  wait_until_healthy(world, pause);
  return HostedWorldStarted{prepared.command.command, url};
}

}  // namespace zorvane::world_lifecycle
