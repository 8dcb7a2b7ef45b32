#pragma once

// Starting, commanding and stopping a session's worker process from outside it. The only place
// that creates workers and the only place that signals them, and never a process it has not
// recognised as the recorded worker: by pid and group, start ticks and command line.
//
// Every function blocks its caller (run it on a blocking pool) and every wait in it is bounded,
// except a reaper's, which waits out the session on a thread of its own.

#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/session_records.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::agent_runtime::lifecycle {

// The program a worker runs, before "--session-id ID": the daemon's own executable with the
// single argument "agent-session-worker".
struct WorkerLaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// A started session.
struct StructuredSession {
  std::string session_id;
  std::filesystem::path agent_dir;
  // live-events.jsonl under the runtime directory.
  std::filesystem::path event_log;
  // logs/session-worker.log under the agent directory.
  std::filesystem::path worker_log;
};

// The role word of a worker's command line, and the Python module's in its place.
inline constexpr std::string_view kWorkerRole = "agent-session-worker";
inline constexpr std::string_view kPythonWorkerMarker = "zorvane._session_worker";

inline constexpr std::chrono::seconds kLaunchReadyLimit{35};
inline constexpr std::chrono::milliseconds kLaunchPoll{25};
inline constexpr std::chrono::seconds kStopGraceLimit{5};

// The text by which callers recognise a cancelled start.
inline constexpr std::string_view kStartCancelled = "session start cancelled";

// The running executable, checked to be a regular file still. Throws util::Error: "failed to
// locate the Zorvane executable: {}", "Zorvane executable is no longer available at {}; replace
// the daemon before starting another agent: {}", "Zorvane executable is not a regular file: {}".
std::filesystem::path same_process_worker_executable();

// Starts the worker of `spec` (output appended to logs/session-worker.log, 0600 when created),
// hands it the launch spec on its standard input and waits up to 35 s for worker.json and a
// connectable socket; checks that the worker is the child it started and serves this session,
// then leaves a reaper thread to collect it. `progress` hears "Connecting to agent provider…"
// once the process runs. A raised stop flag is noticed within 25 ms. Throws util::Error with the
// texts of each step ("session start cancelled", "session worker did not become ready within 35
// seconds; see {log}", "session worker exited during startup with {status}{: last log line}",
// "failed to read worker metadata: {}", "invalid worker metadata: {}", ...). After a start every
// failure has ended the child (or handed it to a reaper), except a time-out, which leaves the
// socket and worker.json for inspection.
StructuredSession launch_worker(const WorkerLaunchCommand& program, const AgentRuntimeSpec& spec,
                                const std::atomic<bool>& stop, const std::function<void(std::string_view)>& progress);

// Throws util::Error "session worker protocol {} is incompatible with daemon protocol 2" or
// "session worker metadata does not match the requested runtime" (pid, group, session, provider,
// or the socket compared component by component).
void validate_launched_worker(const WorkerMetadata& metadata, pid_t child, std::string_view session_id,
                              std::string_view provider, const std::filesystem::path& socket);

// Whether two paths name the same path component by component: repeated separators, a trailing
// one and "." make no difference; ".." is never folded.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes one command line to the worker of `agent_dir` and closes; nothing is read back. Throws
// util::Error: "failed to connect to session worker: {}" (a listener of another user among them,
// before anything is written), "failed to encode worker command: {}", "failed to send worker
// command: {}". Connecting and writing are bounded (5 s each).
void send_command(const std::filesystem::path& agent_dir, const RuntimeCommand& command);

// Stops the worker of `agent_dir`: a shutdown command (sent only to a listener of this user), up to min(grace, 5 s) for
// its socket to go, then, once worker.json proves the process is the recorded worker (pid and group valid and equal,
// its socket, its start ticks, its command line), SIGTERM and SIGKILL to its group. False when no
// worker socket exists. A worker that worker.json records and that no longer runs (see
// worker_running) is cleared up at once (clear_gone_worker), without the shutdown or the wait. Throws util::Error with
// the refusals ("refusing to terminate worker with mismatched identity", "refusing forced cleanup without a process
// start identifier", "refusing to terminate a stale or reused worker PID", "refusing to terminate a process that is not
// the recorded worker"), "worker metadata unavailable: {}", "invalid worker metadata: {}", "failed to verify worker
// command: {}", "failed to signal worker process group: {}", "worker {} did not exit after SIGKILL". After a refusal
// nothing was signalled or removed.
bool stop_worker(const std::filesystem::path& agent_dir, std::chrono::milliseconds grace);

// The checks stop_worker makes before any signal: pid and group valid and equal, the socket
// component by component, the start ticks and the command line. The group leader's pid when the
// process is the recorded worker. Throws util::Error with stop_worker's refusals.
pid_t verify_worker(const WorkerMetadata& metadata, const std::filesystem::path& socket);

// Whether the worker of `agent_dir` still runs: its socket is there and the process worker.json
// records (pid and start ticks) lives and is no zombie; without such a record, its socket still
// takes connections. The one rule by which a worker counts as gone: the socket file alone outlives
// a worker that was killed.
bool worker_running(const std::filesystem::path& agent_dir);

// Clears up after a worker that no longer runs: ends what is left of its process group (the
// provider's processes, orphans otherwise) with SIGTERM, then SIGKILL for what is still there
// after 2 s, and removes its socket and worker.json. A group whose leader's pid names another
// process by now is never signalled; a recorded worker that still runs is left alone. Throws util::Error "failed to
// signal worker process group: {}".
void clear_gone_worker(const std::filesystem::path& agent_dir);

// Sends the signal to the process group; a group that no longer exists counts as done. Throws
// util::Error "failed to signal worker process group: {}".
void signal_group(pid_t group, int signal);

// Whether the process with these start ticks is gone within 2 s: its ticks cannot be read or
// differ (the pid was reused), or it is a zombie.
bool wait_for_process_exit(pid_t pid, std::uint64_t start_ticks);

// Whether the command line is the worker of `session_id`: a worker marker, and "--session-id"
// followed by the id.
bool is_worker_command_line(const std::vector<std::string>& args, std::string_view session_id);

}  // namespace zorvane::agent_runtime::lifecycle
