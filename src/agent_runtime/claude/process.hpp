#pragma once

// The Claude child of a session: started with its three standard streams piped, talked to in
// one compact JSON object per line, killed (SIGKILL) when its record is released while it runs.

#include "agent_runtime/claude/events.hpp"
#include "agent_runtime/claude/pipe_lines.hpp"
#include "agent_runtime/event_log.hpp"
#include "async/asio.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "vocabulary/provider_command.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::agent_runtime::claude {

// A started child whose pipes are not yet on an event loop.
struct StartedChild {
  util::Child child;
  util::UniqueFd stdin_pipe;
  util::UniqueFd stdout_pipe;
  util::UniqueFd stderr_pipe;
};

struct ClaudeProcess {
  boost::asio::writable_pipe stdin_pipe;
  PipeLines stdout_lines;
  // Last, so it goes first: the child is killed before its pipes close.
  util::Child child;
};

// Starts the command (blocking: runs fork and exec): the worker's environment, then the command's
// pairs in order, then ZORVANE_CLAUDE_AUTO_LOOP=0 and CLAUDE_CODE_ENTRYPOINT=zorvane-session,
// then every name of `unset_env` removed (a removal wins). Throws util::Error: "failed to start
// Claude structured session: {}", "Claude stdin was not captured" (stdout, stderr).
StartedChild start_child(const vocabulary::ProviderCommand& command, const std::vector<std::string>& unset_env);

// Puts the pipes on `executor` and starts the standard-error reader there with its own copy of
// the publisher: every line that is not blank becomes "runtime.stderr" {"message": the line as
// read}; it ends silently at the end of the stream or at the first read failure.
std::unique_ptr<ClaudeProcess> attach_process(const boost::asio::any_io_executor& executor, StartedChild started,
                                              EventPublisher publisher);

// Both, the start on the blocking pool.
async::Task<std::unique_ptr<ClaudeProcess>> spawn_process(vocabulary::ProviderCommand command,
                                                          std::vector<std::string> unset_env, EventPublisher publisher,
                                                          boost::asio::any_io_executor blocking);

// Writes the value as one compact line (keys sorted) and a line feed with one write. Throws
// util::Error with the serializer's or the system's text.
async::Task<void> write_json(ClaudeProcess& process, const Json& value);

// How a wait for a child ended: its status, or the failure's text. A struct, not a variant: `||`
// would flatten a variant into its own result.
struct ChildEnd {
  std::optional<util::ExitStatus> status;
  std::string failure;
};

// Completes once the child has ended, waiting on the event loop through a pidfd; the child is
// reaped. A failure comes back as a value, never thrown: `||` would wait on past a failure.
async::Task<ChildEnd> child_exit(util::Child& child);

// How the child ended within `limit`; nothing when it still runs.
async::Task<std::optional<ChildEnd>> child_exit_within(util::Child& child, std::chrono::milliseconds limit);

// SIGKILL (a failure to send is ignored), then waits at most 5 s; the record is released in every
// case. The error texts: "failed waiting for previous provider process: {}", "previous provider
// process did not exit after rewind".
async::Task<std::optional<std::string>> terminate_process(std::unique_ptr<ClaudeProcess> process);

// SIGKILL to the child; a failure is ignored.
void kill_child(util::Child& child);

}  // namespace zorvane::agent_runtime::claude
