/*
 * Turns start options into a recorded world process and ends it again. prepare_world creates the
 * run and picks the command, log, recording and shared-memory paths, then writes a private bash
 * script that can relaunch the world by hand. spawn_world_command starts the same command
 * directly, sending its output through a detached writer that caps the log. start_world runs these
 * steps in order, records the world in the run file and registers the pid, killing the child if a
 * later step fails. stop_world and finish_world_run close the run. connect_agent keeps each
 * agent's session id in a private folder so that a later join resumes it.
 */
#include "world_lifecycle/lifecycle.hpp"

#include "provider/registry/build_provider.hpp"
#include "run/agent_dir.hpp"
#include "run/clock.hpp"
#include "run/create.hpp"
#include "run/outcome.hpp"
#include "run/recordings.hpp"
#include "sandbox/network.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/no_follow.hpp"
#include "util/shell_quote.hpp"
#include "util/signal.hpp"
#include "util/uuid.hpp"
#include "util/whitespace.hpp"
#include "world/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace zorvane::world_lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyExecutable = "world.toml [run].command[0] must be a non-empty executable";

// Both callers run this before they read command.front(), which would be undefined on an empty
// vector.
void check_executable(const std::vector<std::string>& command) {
  if (command.empty() || util::is_blank(command.front())) throw util::Error(std::string(kEmptyExecutable));
}

// Quotes each word from index `from` on with util::single_quote and joins them with single spaces.
// For {"a","b","c"} and from 1 it gives quote(b) + " " + quote(c); a `from` at or past the end
// gives an empty string.
std::string join_quoted(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + util::single_quote(words[i]);
  return out;
}

// Starts the capped writer from `output` to `log`, detached (setsid --fork): it is nobody's child
// to reap here, and ends by itself once every writer of the pipe has closed it. Bounded.
void start_log_writer(int output, int log, std::uint64_t limit) {
  // With --fork, setsid forks and returns at once, so the wait below covers only that launch and
  // not the copying.
  util::Command writer("setsid");
  // The system's own tools, whatever PATH the world is given.
  writer.env("PATH", "/usr/bin:/bin");
  // The writer reads the pipe's read end and writes both its output and its errors into the log
  // descriptor.
  writer.args({"--fork", "sh", "-c", capped_log_writer(limit)})
      .set_stdin(util::Stdio::fd(output))
      .set_stdout(util::Stdio::fd(log))
      .set_stderr(util::Stdio::fd(log));
  try {
    // A status that is not success is rethrown below with the user-facing prefix, as are errors
    // from spawning or waiting.
    const util::ExitStatus status = writer.spawn().wait_within(std::chrono::seconds(10));
    if (!status.success()) throw util::Error("it ended at once");
  } catch (const util::Error& e) {
    throw util::Error(std::string("failed to start the world's log writer: ") + e.what());
  }
}

}  // namespace

// count_bytes makes dd's count a byte count, so dd copies exactly `limit` bytes; head -c 1 then
// probes for more. With limit 100 and 150 bytes of input, dd copies 100, head takes byte 101, wc
// prints 1, the notice is written and cat discards the other 49. With exactly 100 bytes, head
// meets end of input, wc prints 0 and nothing is added.
std::string capped_log_writer(std::uint64_t limit) {
  const std::string bytes = std::to_string(limit);
  // dd writes each piece as it comes (head would hold its output in a buffer) and reads no more
  // than it copies.
  return "dd iflag=count_bytes count=" + bytes +
         " bs=65536 status=none; if [ \"$(head -c 1 | wc -c)\" -ne 0 ]; then printf '\\n%s\\n' " +
         util::single_quote("[zorvane: log cut at " + bytes + " bytes; the world's further output was dropped]") +
         "; exec cat >/dev/null; fi";
}

// WORLD_HOST is always loopback, which matches the URL that record_started_world stores. Because
// extra_env comes last, a name it repeats appears twice; under env(1) in the command file the
// later assignment overrides the earlier one.
world::EnvList WorldCommand::env() const {
  world::EnvList out{{"WORLD_HOST", "127.0.0.1"},
                     {"WORLD_PORT", std::to_string(port)},
                     {"WORLD_BASE_PATH", base_path},
                     {"WORLD_RECORD", record ? "true" : "false"}};
  if (record_dir) out.emplace_back("WORLD_RECORD_DIR", utf8::lossy_path(*record_dir));
  if (resume_path) out.emplace_back("WORLD_RESUME_PATH", utf8::lossy_path(*resume_path));
  if (operator_token) out.emplace_back("WORLD_OPERATOR_TOKEN", *operator_token);
  if (spectator_token) out.emplace_back("WORLD_SPECTATOR_TOKEN", *spectator_token);
  out.insert(out.end(), extra_env.begin(), extra_env.end());
  return out;
}

std::string generate_operator_token() { return util::new_uuid_simple(); }

void write_world_command_file(const fs::path& path, const WorldCommand& command,
                              const std::optional<fs::path>& log_file) {
  // The line holds the operator token: a new folder and the file are for the owner alone.
  util::create_dir_all(path.parent_path(), 0700);
  if (log_file) util::create_dir_all(log_file->parent_path());
  check_executable(command.command);

  // Each pair becomes NAME='value'; only the value is quoted.
  std::string env_words;
  for (const auto& [name, value] : command.env())
    env_words += (env_words.empty() ? "" : " ") + name + "=" + util::single_quote(value);
  const std::string program = util::single_quote(command.command.front());
  const std::string arguments = join_quoted(command.command, 1);
  // Bash process substitution: stdout goes into the capped writer, 2>&1 after it sends stderr the
  // same way, and the writer's output is appended to the log. This needs bash, hence the shebang.
  const std::string redirect = log_file ? " > >({ " + capped_log_writer(command.log_limit) + "; } >> " +
                                              util::single_quote(utf8::lossy_path(*log_file)) + ") 2>&1"
                                        : "";
  std::string line;
  // The line is cd && exec, so a failed cd ends it before anything starts and the world replaces
  // the shell.
  if (!command.shm_dir) {
    line = "cd " + util::single_quote(utf8::lossy_path(command.cwd)) + " && exec env " + env_words + " " + program +
           " " + arguments + redirect;
  } else {
    // The command runs inside a new mount namespace whose user is mapped to root, which is what
    // allows mount --bind without real root. inner is quoted once more as the single argument to
    // sh -c. The redirect stays outside unshare, so everything in the namespace logs through it.
    const std::string inner = "mount --bind " + util::single_quote(utf8::lossy_path(*command.shm_dir)) +
                              " /dev/shm && exec env " + env_words + " " + program + " " + arguments;
    line = "cd " + util::single_quote(utf8::lossy_path(command.cwd)) +
           " && exec unshare --mount --map-root-user -- sh -c " + util::single_quote(inner) + redirect;
  }
  const std::string content = "#!/usr/bin/env bash\nset -euo pipefail\n" + line + "\n";

  // The staged file sits in the same folder, so the rename below replaces the target within one
  // filesystem.
  const fs::path staged = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    // O_NOFOLLOW refuses a link planted at the staged name, and O_TRUNC clears anything left by an
    // earlier attempt. The 0700 here applies only when the file is created, so fchmod forces that
    // mode on a file that already existed.
    util::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!fd) throw util::IoError::last_os_error();
    if (::fchmod(fd.get(), 0700) != 0) throw util::IoError::last_os_error();
    // The scope closes fd, so the content is complete before the rename makes it visible.
    util::write_all(fd.get(), content);
  }
  // rename swaps the file in atomically: a reader of `path` sees either the old script or the
  // whole new one.
  if (::rename(staged.c_str(), path.c_str()) != 0) throw util::IoError::last_os_error();
}

PreparedWorld prepare_world(const WorldStartOptions& options) {
  if (options.record_dir && !options.record) throw util::Error("record_dir requires record=true");
  // The run's files are written by path: a folder another user can change could redirect them.
  if (options.run_dir) {
    try {
      util::create_dir_all(*options.run_dir, 0700);
    } catch (const util::IoError& e) {
      throw util::Error("failed to create run file directory '" + utf8::lossy_path(*options.run_dir) +
                        "': " + e.what());
    }
    util::check_private_folder(*options.run_dir, "run folder");
  }
  run::CreateRunOptions create;
  create.slug_source = options.world_dir;
  create.output_dir = options.run_dir;
  create.resume_from = options.resume;
  const run::CreatedRun created = run::create_run(create);
  if (!options.run_dir) util::check_private_folder(created.run_dir, "run folder");

  PreparedWorld prepared;
  prepared.run_id = created.id;
  prepared.run_dir = created.run_dir;
  prepared.run_file = created.run_file;
  // Defaults live under the run folder: runtime/world.sh and logs/world.log.
  prepared.command_file = options.command_file.value_or(created.run_dir / "runtime" / "world.sh");
  prepared.log_file = options.log_file.value_or(created.run_dir / "logs" / "world.log");
  // record_dir stays empty without record, so WORLD_RECORD_DIR is never set.
  if (options.record) prepared.record_dir = options.record_dir.value_or(created.run_dir / "recordings");
  prepared.replay_command = options.replay_command;

  std::optional<fs::path> shm_dir = options.shm_dir;
  // An explicit shm_dir wins over private_shm.
  if (!shm_dir && options.private_shm) shm_dir = created.run_dir / "shm";
  if (shm_dir) {
    try {
      util::create_dir_all(*shm_dir);
    } catch (const util::IoError& e) {
      throw util::Error("failed to create shared memory directory '" + utf8::lossy_path(*shm_dir) + "': " + e.what());
    }
  }
  // Aggregate initialization follows WorldCommand's field order: cwd, command, base_path,
  // extra_env, record_dir, resume_path, the two tokens, shm_dir, port, record, die_with_starter,
  // log_limit. Neighbouring fields share types, such as the two optional<string> tokens, so
  // reordering the struct would silently swap values.
  prepared.command = WorldCommand{
      options.world_dir, options.command,          options.base_path,       options.extra_env, prepared.record_dir,
      options.resume,    options.operator_token,   options.spectator_token, shm_dir,           options.port,
      options.record,    options.die_with_starter, options.log_limit};
  try {
    // The log goes into the script only with log_in_command_file; otherwise the script's output
    // goes wherever its caller sends it.
    write_world_command_file(prepared.command_file, prepared.command,
                             options.log_in_command_file ? std::optional<fs::path>(prepared.log_file) : std::nullopt);
  } catch (const util::Error& e) {
    throw util::Error("failed to write world command file '" + utf8::lossy_path(prepared.command_file) +
                      "': " + e.what());
  }
  return prepared;
}

util::Child spawn_world_command(const WorldCommand& command, const std::optional<fs::path>& log_file) {
  check_executable(command.command);
  std::optional<util::Command> process;
  if (!command.shm_dir) {
    process.emplace(command.command.front());
    // Without a shared-memory folder the executable is started with no shell, so its arguments
    // need no quoting.
    process->args(std::vector<std::string>(command.command.begin() + 1, command.command.end()));
  } else {
    // The same namespace trick as in the command file; here every word, the program included, is
    // quoted for sh.
    process.emplace("unshare");
    process->args({"--mount", "--map-root-user", "--", "sh", "-c",
                   "mount --bind " + util::single_quote(utf8::lossy_path(*command.shm_dir)) + " /dev/shm && exec " +
                       join_quoted(command.command, 0)});
  }
  process->current_dir(command.cwd);
  for (const auto& [name, value] : command.env()) process->env(name, value);
  // A group of its own, so that stopping the world reaches what it started, and an interrupt
  // from the terminal reaches it only through this process; the terminal's input is not its.
  process->new_process_group().kill_on_drop(util::KillOnDrop::Group).set_stdin(util::Stdio::null());
  // SIGKILL is sent when the starting thread ends; see die_with_starter.
  if (command.die_with_starter) process->parent_death_signal(SIGKILL);
  if (log_file) {
    try {
      util::create_dir_all(log_file->parent_path());
    } catch (const util::Error& e) {
      throw util::Error("failed to create log directory " + utf8::lossy_path(log_file->parent_path()) + ": " +
                        e.what());
    }
    // Never through a link planted at the log: the world's output would land in its target.
    util::UniqueFd log;
    try {
      log = util::open_append_within(log_file->parent_path(), *log_file, 0644);
    } catch (const util::IoError& e) {
      throw util::Error("failed to open log file " + utf8::lossy_path(*log_file) + ": " + e.what());
    }
    // The output goes to the log through the capped writer; only the world keeps the pipe's
    // writing end, so the writer ends with the world.
    std::array<int, 2> ends{};
    // O_CLOEXEC keeps both ends from passing through exec into unrelated children.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      throw util::Error("failed to start the world's log writer: " + util::os_error_text(errno));
    }
    // These handles close both ends when the function returns, after the spawn. The starter then
    // holds no write end, so the writer sees end of input once the world's side is closed. log
    // also closes here; the writer keeps its own copy.
    const util::UniqueFd output(ends[0]);
    const util::UniqueFd input(ends[1]);
    // The writer starts before the world, so a writer failure leaves no world running.
    start_log_writer(output.get(), log.get(), command.log_limit);
    process->set_stdout(util::Stdio::fd(input.get())).set_stderr(util::Stdio::fd(input.get()));
    try {
      // The spawn stays inside this block so that input and output are still open while it runs.
      return process->spawn();
    } catch (const util::Error& e) {
      throw util::Error("failed to start run.command executable '" + command.command.front() + "': " + e.what());
    }
  }
  try {
    return process->spawn();
  } catch (const util::Error& e) {
    throw util::Error("failed to start run.command executable '" + command.command.front() + "': " + e.what());
  }
}

std::string record_started_world(const PreparedWorld& prepared, std::optional<std::uint32_t> pid) {
  // The URL always uses loopback and the prepared port.
  const std::string url = "http://127.0.0.1:" + std::to_string(prepared.command.port);
  run::WorldStarted world;
  world.source_dir = prepared.command.cwd;
  world.url = url;
  world.port = prepared.command.port;
  world.pid = pid;
  world.record_dir = prepared.record_dir;
  world.spectator_token = prepared.command.spectator_token;
  world.command_file = prepared.command_file;
  world.log_file = prepared.log_file;
  world.command = prepared.command.command;
  world.replay_command = prepared.replay_command;
  run::record_world_started(prepared.run_file, world);
  return url;
}

StartedWorld start_world(const WorldStartOptions& options, daemon_api::client::RunRegistrar& registrar) {
  PreparedWorld prepared = prepare_world(options);
  util::Child child = spawn_world_command(prepared.command, prepared.log_file);
  // The pid is narrowed to uint32 for the run file and the daemon target.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  std::string url;
  try {
    url = record_started_world(prepared, pid);
  } catch (const util::Error&) {
    try {
      child.kill();
    } catch (const util::Error&) {
    }
    throw;
  }
  std::optional<std::string> failure;
  // A world that has already exited counts as a failure and is not registered.
  if (!util::signal_reaches(child.pid())) {
    failure = "process " + std::to_string(pid) + " is not running";
  } else {
    try {
      daemon_api::client::register_run(registrar, prepared.run_id, prepared.run_file,
                                       daemon_api::protocol::RunTarget(daemon_api::protocol::ProcessTarget{pid, 0}),
                                       std::nullopt);
    } catch (const util::Error& e) {
      failure = e.what();
    }
  }
  if (failure) {
    try {
      child.kill();
    } catch (const util::Error&) {
    }
    try {
      // No run id is passed, so this marks the run failed and unregisters nothing. Its errors are
      // swallowed so that the first failure is what gets thrown.
      finish_world_run(prepared.run_file, std::nullopt, "failed", registrar);
    } catch (const util::Error&) {
    }
    throw util::Error(*failure);
  }
  // The child moves into the result; dropping it kills the world's group.
  return StartedWorld{std::move(prepared), std::move(url), std::move(child)};
}

void stop_world(const WorldStopOptions& options, daemon_api::client::RunRegistrar& registrar) {
  if (options.child) {
    try {
      // If ending the group throws, the run is left unfinished.
      options.child->end_with_group(options.grace);
    } catch (const util::Error& e) {
      throw util::Error(std::string("failed to kill world process: ") + e.what());
    }
  }
  finish_world_run(options.run_file, options.run_id, options.outcome, registrar);
}

std::string world_outcome(const util::ExitStatus& status, bool stopped_on_request) {
  if (stopped_on_request) return "stopped";
  // Exit code 0 gives "stopped" and 3 gives "failed". Otherwise SIGTERM or SIGINT gives "stopped",
  // while SIGKILL, or neither a code nor a signal, gives "failed".
  if (const auto code = status.code()) return *code == 0 ? "stopped" : "failed";
  const auto signal = status.signal();
  return signal && (*signal == SIGINT || *signal == SIGTERM) ? "stopped" : "failed";
}

void finish_world_run(const std::optional<fs::path>& run_file, const std::optional<std::string>& run_id,
                      const std::string& outcome, daemon_api::client::RunRegistrar& registrar) {
  const std::string ended_at = run::format_timestamp(std::chrono::system_clock::now());
  if (!run_file) return;
  // Errors here propagate. Manifest errors only warn, so unregistering still happens after them.
  run::record_outcome(*run_file, outcome, ended_at);
  try {
    run::ingest_replay_manifests(*run_file);
  } catch (const util::Error& e) {
    std::fprintf(stderr, "Warning: %s\n", e.what());
  }
  if (run_id) daemon_api::client::unregister_run(registrar, *run_id, *run_file);
}

AgentConnection connect_agent(const AgentConnectOptions& options) {
  const fs::path& dir = options.agent_session_dir;
  const fs::path session_file = dir / "world_session.txt";
  try {
    util::create_dir_all(dir);
  } catch (const util::Error& e) {
    throw util::Error("failed to create agent session directory " + utf8::lossy_path(dir) + ": " + e.what());
  }
  // The session file holds a secret and is read back as one: never through a link.
  util::check_private_folder(dir, "agent folder");
  std::optional<std::string> resume;
  try {
    // Any read error, such as a missing file on a first join, leads to a fresh join. Surrounding
    // whitespace is trimmed, and an empty file counts as no session.
    const std::string stored(util::trim_unicode(util::read_file_within(dir, session_file)));
    if (!stored.empty()) resume = stored;
  } catch (const util::Error&) {
  }
  const world::WorldJoin join = world::join_world(options.port, options.base_path, options.agent_name, resume);
  try {
    // The session is written back on every join with mode exactly 0600, replacing a resumed id
    // with whatever the world returned.
    util::write_file_within(dir, session_file, join.session + "\n",
                            {.mode = 0600, .exact_mode = true, .report_directory_sync = false});
  } catch (const util::Error& e) {
    throw util::Error("failed to write world session file " + utf8::lossy_path(session_file) + ": " + e.what());
  }
  AgentConnection connection{join.session, join.agent_id, session_file,
                             world::EnvList{{"WORLD_BASE_URL", options.base_url},
                                            {"WORLD_INTERNAL_BASE_URL", options.internal_base_url},
                                            {"WORLD_SESSION_ID", join.session},
                                            {"WORLD_AGENT_NAME", options.agent_name}}};
  if (options.run_file) {
    run::ConnectedAgent agent;
    // If the world returns an empty agent id, the run name is used instead.
    agent.id = join.agent_id.empty() ? options.run_name : join.agent_id;
    agent.name = options.agent_name;
    agent.run_name = options.run_name;
    agent.backend = options.backend;
    agent.model = options.model;
    agent.dir = options.agent_session_dir;
    agent.world_session = join.session;
    agent.world_agent_id = join.agent_id;
    agent.base_url = options.base_url;
    agent.internal_base_url = options.internal_base_url;
    run::record_agent_connected_with_workspace(*options.run_file, agent, options.agent_session_dir / "workspace");
  }
  return connection;
}

// options is taken by value because its base_url is overwritten below.
ProxiedAgentConnection connect_agent_through_proxy(AgentConnectOptions options, const std::string& upstream,
                                                   bool claude_native_sandbox,
                                                   std::vector<proxy::WorldCapabilityRoute> routes) {
  // The proxy starts first. On a throw further down, capability_proxy goes out of scope before it
  // can be moved into the result.
  proxy::WorldCapabilityProxy capability_proxy =
      proxy::start_proxy({upstream, "world", options.agent_session_dir / "world_session.txt", "X-Session",
                          std::move(routes), sandbox::world_proxy_socket(options.agent_session_dir)});
  const std::string proxy_port = std::to_string(capability_proxy.port());
  std::unique_ptr<provider::AgentProvider> provider;
  try {
    provider = provider::build_provider(options.backend, std::nullopt, false);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to build agent implementation for HTTP environment connection: ") +
                      error.what());
  }
  const bool claude = provider->name() == "claude";
  // Only a Claude provider that uses its native sandbox and needs socat gets the host-only URL.
  // Every other case names the proxy's port.
  options.base_url = claude && claude_native_sandbox && provider->needs_socat_sandbox() ? "http://world"
                                                                                        : "http://world:" + proxy_port;
  AgentConnection connection = connect_agent(options);
  connection.env.emplace_back("ZORVANE_WORLD_HTTP_PROXY_PORT", proxy_port);
  if (claude && !claude_native_sandbox) connection.env.emplace_back("ZORVANE_CLAUDE_NATIVE_SANDBOX", "0");
  return ProxiedAgentConnection{std::move(connection), options.base_url, std::move(capability_proxy)};
}

}  // namespace zorvane::world_lifecycle
