// `agent-session-worker` (hidden): the process that runs one agent session (not in this build yet).
#include "cli/commands/agent_session_worker.hpp"

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace zorvane::cli::commands {

namespace {

args::Command spec() {
  return hidden(
      command("agent-session-worker", "", {text(args::Arg::option("session_id", "SESSION_ID")).as_required()}));
}

int run(AgentSessionWorkerArgs&) { not_available("agent-session-worker"); }

Invocation read(args::Matches& m) { return Invocation(AgentSessionWorkerArgs{required(m, "session_id")}, run); }

}  // namespace

extern const CommandDef agent_session_worker_command{spec, read};

}  // namespace zorvane::cli::commands
