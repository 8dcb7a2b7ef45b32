/*
 * Starts the Claude child and manages it for its whole life. start_child forks it with its three
 * streams piped, on a blocking thread. attach_process moves the pipe descriptors onto an event
 * loop and spawns a detached reader for standard error, and write_json sends the child one request
 * per line. child_exit waits on a pidfd, or polls when there is none, and returns failures as
 * values so that child_exit_within can race it against a timer with `||`. terminate_process relies
 * on this race to bound the wait after SIGKILL.
 */
#include "agent_runtime/claude/process.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "util/error.hpp"
#include "util/error_code.hpp"
#include "util/whitespace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <variant>

namespace zorvane::agent_runtime::claude {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Owns its PipeLines and its copy of the publisher because it runs detached. Any End or Failed
// step ends it without an event.
async::Task<void> read_stderr(PipeLines lines, EventPublisher publisher) {
  for (;;) {
    const OutputLine line = co_await lines.next();
    if (line.kind != OutputLine::Kind::Line) co_return;
    if (!util::is_blank(line.text)) publish(publisher, "runtime.stderr", Json{{"message", line.text}});
  }
}

using async::sleep_for;

}  // namespace

StartedChild start_child(const vocabulary::ProviderCommand& command, const std::vector<std::string>& unset_env) {
  util::Command builder(command.program);
  builder.args(command.args);
  for (const auto& [name, value] : command.env) builder.env(name, value);
  // The hooks' Stop script must never keep Claude going by itself.
  builder.env("ZORVANE_CLAUDE_AUTO_LOOP", "0");
  builder.env("CLAUDE_CODE_ENTRYPOINT", "zorvane-session");
  for (const std::string& name : unset_env) builder.env_remove(name);
  if (!command.cwd.empty()) builder.current_dir(command.cwd);
  builder.set_stdin(util::Stdio::piped())
      .set_stdout(util::Stdio::piped())
      .set_stderr(util::Stdio::piped())
      .kill_on_drop(util::KillOnDrop::Process);
  // Held in an optional so the child can be built inside the try and used after it; spawn's
  // IoError is rethrown with context added.
  std::optional<util::Child> child;
  try {
    child.emplace(builder.spawn());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start Claude structured session: ") + error.what());
  }
  if (!child->stdin_pipe()) throw util::Error("Claude stdin was not captured");
  if (!child->stdout_pipe()) throw util::Error("Claude stdout was not captured");
  if (!child->stderr_pipe()) throw util::Error("Claude stderr was not captured");
  // The descriptors are moved out of the child, so the StartedChild owns them apart from the
  // child, not yet on any event loop.
  util::UniqueFd in = std::move(child->stdin_pipe());
  util::UniqueFd out = std::move(child->stdout_pipe());
  util::UniqueFd err = std::move(child->stderr_pipe());
  return StartedChild{std::move(*child), std::move(in), std::move(out), std::move(err)};
}

std::unique_ptr<ClaudeProcess> attach_process(const asio::any_io_executor& executor, StartedChild started,
                                              EventPublisher publisher) {
  // Each release() hands its descriptor to the asio pipe, which owns it from then on.
  asio::readable_pipe err(executor, started.stderr_pipe.release());
  auto process = std::make_unique<ClaudeProcess>(
      ClaudeProcess{asio::writable_pipe(executor, started.stdin_pipe.release()),
                    PipeLines(asio::readable_pipe(executor, started.stdout_pipe.release())), std::move(started.child)});
  // Detached: nothing awaits this reader, and it stops at the first End or Failed step of standard
  // error.
  asio::co_spawn(executor, read_stderr(PipeLines(std::move(err)), std::move(publisher)), asio::detached);
  return process;
}

async::Task<std::unique_ptr<ClaudeProcess>> spawn_process(vocabulary::ProviderCommand command,
                                                          std::vector<std::string> unset_env, EventPublisher publisher,
                                                          asio::any_io_executor blocking) {
  // The lambda owns copies of its inputs because it runs on the blocking executor. The
  // StartedChild comes back inside a shared_ptr and is moved out of it below.
  auto start = [command = std::move(command), unset_env = std::move(unset_env)] {
    return std::make_shared<StartedChild>(start_child(command, unset_env));
  };
  std::shared_ptr<StartedChild> started = co_await async::run_blocking(blocking, std::move(start));
  // The pipes are attached to this coroutine's own executor, not to the blocking one the start ran
  // on.
  co_return attach_process(co_await asio::this_coro::executor, std::move(*started), std::move(publisher));
}

async::Task<void> write_json(ClaudeProcess& process, const Json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception& error) {
    // The serializer refuses text that is not UTF-8.
    throw util::Error(error.what());
  }
  // The object and its line feed sit in one buffer, and async_write writes all of it before
  // completing.
  line.push_back('\n');
  auto [error, written] =
      co_await asio::async_write(process.stdin_pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) throw util::Error(util::io_error_from(error).what());
}

namespace {

async::Task<util::ExitStatus> wait_for_child(util::Child& child) {
  // Checked before any descriptor is opened, so a child that has already ended is reaped at once.
  if (auto status = child.try_wait()) co_return *status;
  // pidfd_open returns a negative value on failure, which selects the polling path below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) {
    // A kernel without pidfds: look again every 10 ms.
    for (;;) {
      co_await sleep_for(std::chrono::milliseconds(10));
      if (auto status = child.try_wait()) co_return *status;
    }
  }
  // The pidfd becomes readable once the process ends. The stream_descriptor owns it, and the loop
  // waits again until try_wait reports a status.
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
  for (;;) {
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (auto status = child.try_wait()) co_return *status;
  }
}

}  // namespace

async::Task<ChildEnd> child_exit(util::Child& child) {
  auto wait = [&child]() -> async::Task<util::ExitStatus> { co_return co_await wait_for_child(child); };
  // Only util::IoError becomes a ChildEnd with failure text; any other exception propagates.
  async::Attempt<util::ExitStatus> ended = co_await async::attempt<util::IoError>(wait);
  if (!ended) co_return ChildEnd{std::nullopt, ended.failure()};
  co_return ChildEnd{*ended, {}};
}

async::Task<std::optional<ChildEnd>> child_exit_within(util::Child& child, std::chrono::milliseconds limit) {
  // Whichever side finishes first cancels the other. Index 0 is the child's end; index 1 is the
  // sleep, which means the child still runs.
  auto outcome = co_await (child_exit(child) || sleep_for(limit));
  if (auto* end = std::get_if<0>(&outcome)) co_return *end;
  co_return std::nullopt;
}

void kill_child(util::Child& child) {
  try {
    child.kill(SIGKILL);
  } catch (const util::IoError&) {
    // Already gone.
  }
}

async::Task<std::optional<std::string>> terminate_process(std::unique_ptr<ClaudeProcess> process) {
  // Killed before the wait, so the 5 s bound only covers the process ending and being reaped.
  kill_child(process->child);
  const std::optional<ChildEnd> ended = co_await child_exit_within(process->child, std::chrono::seconds(5));
  if (!ended) co_return std::string("previous provider process did not exit after rewind");
  // A ChildEnd without a status means the wait itself failed, not that the child is still running.
  if (!ended->status) co_return "failed waiting for previous provider process: " + ended->failure;
  co_return std::nullopt;
}

}  // namespace zorvane::agent_runtime::claude
