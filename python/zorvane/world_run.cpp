// World.start and World.stop: the arguments as Python gives them, the world's own start and stop
// (world_lifecycle/hosted_world) with the interpreter lock released (the World stays exclusively
// borrowed), and the result record. The waits hear Ctrl+C: an interrupted start tears the world
// down as "interrupted".

#include "records.hpp"
#include "scripting/grace.hpp"
#include "util/error.hpp"
#include "world.hpp"

namespace zorvane::python {

namespace lifecycle = world_lifecycle;

namespace {

// command and url come from the caller; every other field comes from the world's current state. A
// missing command file or log file becomes an empty path.
WorldStartResult start_result(const World& world, std::vector<std::string> command, std::string url) {
  return WorldStartResult{std::move(command),
                          run_command_or_none(world).value_or(std::vector<std::string>{}),
                          world_uses_run_command(world),
                          run_command_or_none(world),
                          lifecycle::hosted_world_env(world, require_world_port(world)),
                          std::move(url),
                          world.command_file.value_or(std::filesystem::path()),
                          world.log_file.value_or(std::filesystem::path()),
                          world.run_file};
}

}  // namespace

// Reads positions 0 to 12 in signature order. It then either reports the world that is already
// running or starts it, with the interpreter lock released in both cases.
PyObject* world_start(World& world, const binding::Args& args) {
  lifecycle::HostedWorldStart start;
  start.port = args.u16(0, 8080);
  start.run_dir = args.optional_path(1);
  start.base_path = args.text(2, "/");
  start.record = args.flag(3);
  start.record_dir = args.optional_path(4);
  start.resume = args.optional_path(5);
  start.health_timeout = args.u64(6, 30);
  start.port_wait = args.u64(7, 120);
  start.command_file = args.optional_path(8);
  start.log_file = args.optional_path(9);
  start.multiplexer = args.text(10, "tmux");
  start.terminal_session = args.optional_text(11);
  // terminal_session wins; _tmux_session is used only when terminal_session is None.
  if (!start.terminal_session) start.terminal_session = args.optional_text(12);
  WorldStartResult result;
  {
    binding::ReleasedLock released;
    // When the world is already running, nothing starts and the parsed arguments do not apply. The
    // record reuses the configured run command and the current url, and a world missing its
    // command file or log file raises instead.
    if (lifecycle::hosted_world_running(world)) {
      if (!world.command_file) throw util::Error("world has not been started; no command file exists yet");
      if (!world.log_file) throw util::Error("world has not been started; no log file exists yet");
      result = start_result(world, run_command_or_none(world).value_or(std::vector<std::string>{}), world_url(world));
    } else {
      lifecycle::HostedWorldStarted started =
          lifecycle::start_hosted_world(world, start, [&](std::chrono::milliseconds pause) { released.sleep(pause); });
      result = start_result(world, std::move(started.command), std::move(started.url));
    }
  }
  // wrap runs after the lock is back, because it builds a Python object.
  return binding::wrap<WorldStartResultClass>(std::move(result));
}

PyObject* world_stop(World& world, const binding::Args& args) {
  // grace_period converts whole seconds (default 10) before the lock is released, so a bad
  // argument raises while the lock is still held.
  const std::chrono::milliseconds grace = scripting::grace_period(args.u64(0, 10));
  {
    binding::ReleasedLock released;
    lifecycle::stop_hosted_world_and_relays(world, grace);
  }
  return binding::none();
}

PyObject* world_stop_teardown_with_outcome(World& world, const binding::Args& args) {
  // Unlike stop, both arguments are required, and only the hosted world is stopped, not its
  // relays.
  const std::chrono::milliseconds grace = scripting::grace_period(args.u64(0));
  const std::string outcome = args.text(1);
  {
    binding::ReleasedLock released;
    lifecycle::stop_hosted_world(world, grace, outcome);
  }
  return binding::none();
}

}  // namespace zorvane::python
