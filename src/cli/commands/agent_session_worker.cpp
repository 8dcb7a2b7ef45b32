// `agent-session-worker --session-id ID` (hidden): the process that runs one structured agent
// session. Reads the launch spec on standard input, runs the session until it ends and
// exits 0; "Error: {}" and status 1 on any failure. The daemon starts it (standard output and
// error go to the agent's logs/session-worker.log).
#include "cli/commands/agent_session_worker.hpp"

#include "agent_runtime/worker/run_agent.hpp"
#include "agent_runtime/worker_spec.hpp"
#include "cli/command.hpp"
#include "cli/role.hpp"
#include "cli/values.hpp"
#include "util/exit.hpp"

#include <malloc.h>
#include <unistd.h>

#include <memory>

namespace zorvane::cli::commands {

namespace agent_session_worker_cmd {
namespace {

// Connections, replays and the runtime's own tasks share the loop; file work and artifact reads
// go to the pool. One loop thread: a worker serves one session, whose turn is a chain of steps
// one after another, and with more threads each step woke another thread to run it (a Claude turn
// cost some 60 context switches instead of some 25).
constexpr std::size_t kWorkerLoopThreads = 1;
constexpr std::size_t kWorkerBlockingThreads = 16;

args::Command spec() {
  return hidden(
      command("agent-session-worker", "", {text(args::Arg::option("session_id", "SESSION_ID")).as_required()}));
}

// Buffers at least this large are mapped on their own and given back to the system when freed. A
// fixed threshold: glibc would otherwise raise it to the largest block freed so far, and the long
// lines many clients were sent would stay in the heap after those clients went.
constexpr int kOwnMappingBytes = 256 * 1024;

[[noreturn]] int run(AgentSessionWorkerArgs& args) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  auto spec = std::make_shared<agent_runtime::AgentRuntimeSpec>(
      util::or_exit([&] { return agent_runtime::read_worker_spec(STDIN_FILENO, args.session_id); }));
  run_role(RoleRuntime{kWorkerLoopThreads, kWorkerBlockingThreads, "failed to start session worker runtime: "},
           [spec](boost::asio::any_io_executor blocking) -> async::Task<void> {
             co_await agent_runtime::worker::run_agent(std::move(*spec), agent_runtime::worker::worker_runtimes(),
                                                       std::move(blocking));
           });
}

Invocation read(args::Matches& m) { return Invocation(AgentSessionWorkerArgs{required(m, "session_id")}, run); }

}  // namespace
}  // namespace agent_session_worker_cmd

extern const CommandDef agent_session_worker_command{agent_session_worker_cmd::spec, agent_session_worker_cmd::read};

}  // namespace zorvane::cli::commands
