/*
 * Drives one Claude child process over its JSON standard input and output. run attaches the
 * process and writes the initialize control request. It then hands the shared Session to serve,
 * which takes one output line or one worker command at a time and routes lines to handle_output
 * and commands to handle_command or rewind. serve's LoopEnd tells wait_for_exit whether a shutdown
 * already killed Claude and whether the queue is still open. wait_for_exit bounds the exit with
 * kill deadlines, and run turns the way the loop and the child ended into the final status.
 */
#include "agent_runtime/claude/session.hpp"

#include "agent_runtime/claude/output.hpp"
#include "agent_runtime/claude/rewind.hpp"
#include "async/attempt.hpp"
#include "async/sleep.hpp"
#include "util/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <variant>

namespace zorvane::agent_runtime::claude {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::sleep_until;

// Once a command is queued or the queue closed; never when `open` is false.
async::Task<void> command_ready(worker::CommandQueue::Receiver& commands, bool open) {
  if (open) {
    co_await commands.ready();
  } else {
    // A closed queue is ready at once and would spin the wait. A day-long sleep leaves the race to
    // the child's exit and the kExitWait deadline, which always comes first.
    co_await sleep_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
}

async::Task<void> interrupt(Session& session) {
  RuntimeState& state = session.state;
  // Only one interrupt is written per turn: the flag stays set until send_message or handle_result
  // clears it, and with no active turn there is nothing to interrupt.
  if (state.interrupt_requested || !state.active_turn_id) co_return;
  state.interrupt_requested = true;
  const std::string request_id = "zorvane-interrupt-" + std::to_string(++state.control_request_counter);
  const Json to_claude =
      Json{{"type", "control_request"}, {"request_id", request_id}, {"request", {{"subtype", "interrupt"}}}};
  co_await write_json(*session.process, to_claude);
  publish(session.publisher, "session.interrupt_requested", Json::object());
  publish_status(session.publisher, "working", "Interrupting");
}

async::Task<void> resolve_permission(Session& session, command::ResolvePermission answer) {
  // extract removes the entry before the write. So an unknown or already answered id is ignored,
  // and a failed write still leaves the permission gone.
  auto entry = session.state.pending_permissions.extract(answer.permission_id);
  if (entry.empty()) co_return;
  const PendingPermission& pending = entry.mapped();
  // Allowing echoes Claude's proposed input unchanged as updatedInput; Claude matches the reply to
  // its request by the stored request_id.
  const Json decision = answer.allow ? Json{{"behavior", "allow"}, {"updatedInput", pending.input}}
                                     : Json{{"behavior", "deny"}, {"message", "Denied by the user in Zorvane"}};
  const Json to_claude =
      Json{{"type", "control_response"},
           {"response", {{"subtype", "success"}, {"request_id", pending.request_id}, {"response", decision}}}};
  co_await write_json(*session.process, to_claude);
  publish(session.publisher, "permission.resolved",
          Json{{"permission_id", answer.permission_id}, {"decision", answer.allow ? "allow" : "deny"}});
}

// send_message, interrupt and resolve_permission. Throws util::Error with a write's text.
async::Task<void> handle_command(Session& session, RuntimeCommand command) {
  if (auto* message = std::get_if<command::SendMessage>(&command)) {
    // Held as (text, id) until Claude confirms initialization. The repeated-id check lives in
    // send_message, so it does not apply while a message is held.
    if (!session.state.initialized) {
      session.state.pending_messages.emplace_back(std::move(message->text), std::move(message->message_id));
      co_return;
    }
    co_await send_message(session, std::move(message->text), std::move(message->message_id));
  } else if (std::holds_alternative<command::Interrupt>(command)) {
    co_await interrupt(session);
  } else if (auto* answer = std::get_if<command::ResolvePermission>(&command)) {
    co_await resolve_permission(session, std::move(*answer));
  }
}

// How the loop ended.
struct LoopEnd {
  // LoopEnd{} is an ordinary end with the queue still open, {false, false} is a closed queue, and
  // {true, true} is a shutdown that already killed Claude.
  bool shutdown_requested = false;
  bool commands_open = true;
};

async::Task<LoopEnd> serve(Session& session, worker::CommandQueue::Receiver& commands) {
  for (;;) {
    // A line already read is taken without a wait: racing the commands costs a cancelled wait.
    // Commands wait for at most the lines of one read.
    bool line_next = session.process->stdout_lines.has_step();
    if (!line_next) {
      // The || operator returns whichever of the two waits finishes first and cancels the other;
      // index 0 is the output side.
      auto next = co_await (session.process->stdout_lines.ready() || commands.ready());
      line_next = next.index() == 0;
    }
    if (line_next) {
      OutputLine line = session.process->stdout_lines.take();
      // End and Failed both give LoopEnd{}, so wait_for_exit still takes commands while it waits
      // for Claude to exit.
      if (line.kind == OutputLine::Kind::End) co_return LoopEnd{};
      if (line.kind == OutputLine::Kind::Failed) {
        publish_failure(session.publisher, "failed reading Claude output: " + line.text);
        co_return LoopEnd{};
      }
      Json value;
      try {
        value = Json::parse(line.text);
      } catch (const Json::parse_error& error) {
        publish(session.publisher, "runtime.protocol_error", Json{{"message", error.what()}});
        // An unparsable line is reported and skipped, and the session goes on.
        continue;
      }
      co_await handle_output(session, std::move(value));
      if (session.state.input_failed) co_return LoopEnd{};
      continue;
    }
    std::optional<RuntimeCommand> command = commands.try_recv();
    // ready() fired but nothing was received, so the queue is closed and wait_for_exit must not
    // wait on it.
    if (!command) co_return LoopEnd{false, false};
    if (std::holds_alternative<command::Shutdown>(*command)) {
      // Claude is killed here, so wait_for_exit starts with killed set and allows only one further
      // kExitWait.
      kill_child(session.process->child);
      co_return LoopEnd{true, true};
    }
    // A failed rewind is published and the loop goes on with an idle status. Other commands end
    // the loop on a util::Error.
    if (auto* request = std::get_if<command::Rewind>(&*command)) {
      auto step = [&session, request = *request]() -> async::Task<void> {
        co_await rewind(session, request.message_id, request.mode);
      };
      const async::Attempt<void> rewound = co_await async::attempt<util::Error>(step);
      if (!rewound) {
        publish(session.publisher, "session.rewind_failed", Json{{"message", rewound.failure()}});
        publish_status(session.publisher, "idle", "Ready");
      }
      continue;
    }
    auto step = [&session, command = std::move(*command)]() mutable -> async::Task<void> {
      co_await handle_command(session, std::move(command));
    };
    const async::Attempt<void> handled = co_await async::attempt<util::Error>(step);
    // A util::Error from the command ends the loop, with its text published.
    if (!handled) {
      publish_failure(session.publisher, handled.failure());
      co_return LoopEnd{};
    }
  }
}

// Waits for Claude to end after the loop, with its standard input open. Commands are still taken
// so that the worker's queue drains and a shutdown is honoured; Claude is killed once kExitWait
// has passed, and a Claude that outlives its kill by kExitWait too is a failed wait.
async::Task<ChildEnd> wait_for_exit(Session& session, worker::CommandQueue::Receiver& commands, LoopEnd& end) {
  util::Child& child = session.process->child;
  bool killed = end.shutdown_requested;
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (;;) {
    // Example: if the loop ended at t=0, the deadline is 5 s. If Claude is still alive then, it is
    // killed and the deadline moves to 10 s. If it outlives that too, the wait fails with a
    // timeout.
    auto next = co_await (child_exit(child) || command_ready(commands, end.commands_open) || sleep_until(deadline));
    if (auto* ended = std::get_if<0>(&next)) co_return *ended;
    if (next.index() == 1) {
      std::optional<RuntimeCommand> command = commands.try_recv();
      if (!command) {
        // A closed queue switches command_ready to its long sleep, so the race continues between
        // the exit and the deadline alone.
        end.commands_open = false;
      } else if (std::holds_alternative<command::Shutdown>(*command)) {
        end.shutdown_requested = true;
        if (!killed) {
          kill_child(child);
          killed = true;
          deadline = std::chrono::steady_clock::now() + kExitWait;
        }
      }
      continue;
    }
    // The deadline passed after a kill, so the wait gives up with no status and the timeout's
    // text.
    if (killed) {
      co_return ChildEnd{std::nullopt,
                         util::timed_out(std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait)).what()};
    }
    kill_child(child);
    killed = true;
    deadline = std::chrono::steady_clock::now() + kExitWait;
  }
}

}  // namespace

async::Task<void> send_message(Session& session, std::string text, std::string message_id) {
  RuntimeState& state = session.state;
  // insert returns false for an id already seen, so a repeated message publishes nothing and
  // writes nothing.
  if (!state.seen_message_ids.insert(message_id).second) co_return;
  // A new message clears a pending interrupt flag, so the next interrupt can be written.
  state.interrupt_requested = false;
  const EventPublisher& publisher = session.publisher;
  publish(publisher, "message.started", Json{{"message_id", message_id}, {"role", "user"}});
  publish(publisher, "message.delta", Json{{"message_id", message_id}, {"delta", text}});
  publish(publisher, "message.completed", Json{{"message_id", message_id}, {"status", "complete"}});
  publish_status(publisher, "working", "Working");
  // The first message while idle becomes the running turn. Later ones are queued until
  // handle_result moves the queue on.
  if (!state.active_turn_id) {
    state.active_turn_id = message_id;
  } else {
    state.queued_message_ids.push_back(message_id);
  }
  const Json to_claude = Json{{"type", "user"},
                              {"message", {{"role", "user"}, {"content", text}}},
                              {"parent_tool_use_id", nullptr},
                              {"session_id", "default"}};
  co_await write_json(*session.process, to_claude);
  // The TurnRecord is kept only after a successful write, so a throwing write leaves no record for
  // checkpoint resolution.
  state.turns.push_back(TurnRecord{std::move(message_id), std::move(text), std::nullopt});
}

async::Task<void> run(StartedChild child, AgentRuntimeSpec spec, EventPublisher publisher,
                      std::shared_ptr<ClaudeArtifactResolver> resolver, worker::CommandQueue::Receiver commands,
                      asio::any_io_executor blocking) {
  // Before the session, so that it is joined after the session's last lookup.
  asio::thread_pool lookup_thread(1);
  Session session{publisher,      std::move(spec), std::move(resolver),         std::move(blocking),
                  RuntimeState{}, nullptr,         lookup_thread.get_executor()};
  session.process = attach_process(co_await asio::this_coro::executor, std::move(child), publisher);
  publish_status(publisher, "connecting", "Starting Claude");

  auto initialize = [&session]() -> async::Task<void> {
    const Json to_claude = Json{{"type", "control_request"},
                                {"request_id", "zorvane-initialize"},
                                {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}};
    co_await write_json(*session.process, to_claude);
  };
  if (!co_await async::attempt<util::Error>(initialize)) {
    // The write's own text is dropped; releasing the process kills Claude.
    publish_failure(publisher, "failed to initialize Claude stream");
    co_return;
  }

  LoopEnd end = co_await serve(session, commands);
  // wait_for_exit updates end, so a shutdown taken while waiting also counts below.
  const ChildEnd exited = co_await wait_for_exit(session, commands, end);
  const std::optional<util::ExitStatus>& status = exited.status;
  // A shutdown takes precedence over how Claude exited, since the loop itself killed it.
  if (end.shutdown_requested) {
    publish_status(publisher, "closed", "Session stopped");
  } else if (!status) {
    publish_failure(publisher, "failed waiting for Claude: " + exited.failure);
  } else if (!status->success()) {
    publish_failure(publisher, "Claude exited with " + status->to_string());
  } else {
    publish_status(publisher, "closed", "Claude exited");
  }
}

}  // namespace zorvane::agent_runtime::claude
