/*
 * Carries out a rewind in one of two shapes. A files rewind sends the running Claude a
 * rewind_files control request, then reads the store's current session id. A conversation rewind
 * has the store prepare a branch before the checkpoint on the blocking pool. It then starts a
 * replacement Claude on that branch, waits for the replacement's initialize answer, rewinds files
 * through the old process when asked, and commits the branch. Only then does it swap the processes
 * and cut back the turn records. While request_control waits for an answer, it passes every
 * unrelated line to handle_output so those events are still published.
 */
#include "agent_runtime/claude/rewind.hpp"

#include "agent_runtime/claude/json_fields.hpp"
#include "agent_runtime/claude/output.hpp"
#include "agent_runtime/claude/session.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "util/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace zorvane::agent_runtime::claude {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using claude_session::PreparedBranch;
using Deadline = std::chrono::steady_clock::time_point;

namespace {

using async::sleep_until;

// The next line of `lines` unless `deadline` comes first (nothing then).
async::Task<std::optional<OutputLine>> next_line_before(PipeLines& lines, Deadline deadline) {
  // ready() consumes nothing, so losing to the deadline leaves any partial line in the buffer for
  // a later read.
  auto next = co_await (lines.ready() || sleep_until(deadline));
  // Index 1 is the timer, meaning the deadline passed before a step was at hand.
  if (next.index() == 1) co_return std::nullopt;
  co_return lines.take();
}

std::string mode_name(RewindMode mode) {
  switch (mode) {
    case RewindMode::Conversation:
      return "conversation";
    case RewindMode::Files:
      return "files";
    case RewindMode::ConversationAndFiles:
      return "conversation_and_files";
  }
  // Reached only for a value outside the three enumerators.
  return "conversation";
}

// Runs a store operation on the blocking pool.
template <class F>
async::Task<std::invoke_result_t<F&>> on_store(Session& session, F operation) {
  co_return co_await async::run_blocking(session.blocking, std::move(operation));
}

async::Task<void> rewind_files(Session& session, std::string checkpoint) {
  // The shared counter is pre-incremented, so each rewind_files request gets an id not used before
  // in this state.
  const std::string request_id = "zorvane-rewind-files-" + std::to_string(++session.state.control_request_counter);
  const Json request = Json{{"subtype", "rewind_files"}, {"user_message_id", checkpoint}};
  // The answer's value is dropped: success is all that matters, and a refusal or timeout throws.
  co_await request_control(session, request_id, request);
}

// Undoes a conversation rewind that failed after preparing its branch: the replacement, if any,
// is terminated (its own failure ignored) and the branch discarded.
async::Task<void> abandon(Session& session, PreparedBranch branch, std::unique_ptr<ClaudeProcess> replacement) {
  // The replacement's own termination failure is ignored; only the branch discard on the store can
  // still throw here.
  if (replacement) co_await terminate_process(std::move(replacement));
  auto discard = [resolver = session.resolver, branch = std::move(branch)] {
    resolver->store().discard_branch(branch);
  };
  co_await on_store(session, std::move(discard));
}

async::Task<std::string> current_session_id(Session& session) {
  auto read = [resolver = session.resolver] { return resolver->store().current_session_id(); };
  co_return co_await on_store(session, std::move(read));
}

// initialize_replacement's failure as a value: `||` would wait on past a thrown one.
async::Task<std::optional<std::string>> handshake_failure(PipeLines& lines) {
  // Wraps the handshake so a thrown util::Error becomes text, which the race below can inspect.
  auto handshake = [&lines]() -> async::Task<void> { co_await initialize_replacement(lines); };
  const async::Attempt<void> done = co_await async::attempt<util::Error>(handshake);
  if (!done) co_return done.failure();
  co_return std::nullopt;
}

async::Task<void> start_replacement_handshake(ClaudeProcess& replacement) {
  const Json to_claude = Json{{"type", "control_request"},
                              {"request_id", "zorvane-rewind-initialize"},
                              {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}};
  co_await write_json(replacement, to_claude);
  // The 8 s bound covers only the wait for the answer; the initialize write above is not bounded.
  auto handshake = co_await (handshake_failure(replacement.stdout_lines) ||
                             sleep_until(std::chrono::steady_clock::now() + kReplacementHandshakeWait));
  if (handshake.index() == 1) throw util::Error("replacement provider session did not become ready");
  // The handshake finished first but failed; its text becomes the rewind's error.
  if (const auto& failure = std::get<0>(handshake)) throw util::Error(*failure);
}

// Steps 6 to 11 of a conversation rewind once its branch is prepared: the replacement Claude,
// ready and with the branch committed. Everything after the preparation that fails discards the
// branch (the command rewrite and the session-id read included) and terminates the replacement.
async::Task<std::unique_ptr<ClaudeProcess>> start_on_branch(Session& session, PreparedBranch branch,
                                                            std::string checkpoint, RewindMode mode) {
  std::optional<vocabulary::ProviderCommand> command;
  std::string failure;
  try {
    // The branch's id is named with --resume when the branch has a transcript, else with
    // --session-id.
    command = command_for_session(session.spec.command, branch.session_id, branch.transcript.has_value());
  } catch (const util::Error& error) {
    failure = error.what();
  }
  // The failure is kept as text because a co_await may not appear inside a catch handler, and
  // abandon must be awaited.
  if (!command) {
    co_await abandon(session, branch, nullptr);
    throw util::Error(failure);
  }

  auto spawn = [&session, command = std::move(*command)]() -> async::Task<std::unique_ptr<ClaudeProcess>> {
    co_return co_await spawn_process(command, session.spec.unset_env, session.publisher, session.blocking);
  };
  // Same pattern: the spawn failure is captured as a value so the branch can be discarded before
  // rethrowing.
  async::Attempt<std::unique_ptr<ClaudeProcess>> started = co_await async::attempt<util::Error>(spawn);
  if (!started) {
    co_await abandon(session, branch, nullptr);
    throw util::Error(started.failure());
  }
  std::unique_ptr<ClaudeProcess> replacement = std::move(*started);

  auto handshake = [&replacement]() -> async::Task<void> { co_await start_replacement_handshake(*replacement); };
  async::Attempt<void> step = co_await async::attempt<util::Error>(handshake);
  // Each later step runs only while `step` still holds success, so the first failure is kept and
  // reported.
  if (step && mode == RewindMode::ConversationAndFiles) {
    // The old process knows the file snapshots of its own session.
    auto files = [&session, checkpoint]() -> async::Task<void> { co_await rewind_files(session, checkpoint); };
    step = co_await async::attempt<util::Error>(files);
  }
  if (step) {
    // Only whether the store read succeeds matters; the id itself is dropped.
    auto read = [&session]() -> async::Task<void> { co_await current_session_id(session); };
    step = co_await async::attempt<util::Error>(read);
  }
  if (step) {
    auto commit = [&session, branch]() -> async::Task<void> {
      auto write = [resolver = session.resolver, branch] { resolver->store().commit_branch(branch); };
      co_await on_store(session, std::move(write));
    };
    step = co_await async::attempt<util::Error>(commit);
  }
  if (!step) {
    // The replacement is terminated and the branch discarded before the first failure's text is
    // rethrown.
    co_await abandon(session, branch, std::move(replacement));
    throw util::Error(step.failure());
  }
  co_return replacement;
}

}  // namespace

async::Task<void> rewind(Session& session, std::string message_id, RewindMode mode) {
  RuntimeState& state = session.state;
  // Refused before any event is published, so a refusal leaves no "rewind_started" behind.
  if (state.active_turn_id || !state.pending_permissions.empty()) {
    throw util::Error("Wait for the current turn to finish before rewinding");
  }
  const auto selected = std::find_if(state.turns.begin(), state.turns.end(),
                                     [&](const TurnRecord& turn) { return turn.message_id == message_id; });
  if (selected == state.turns.end()) throw util::Error("The selected message is no longer available to rewind");
  if (!selected->checkpoint_id) throw util::Error("The selected message has no provider checkpoint yet");
  const std::string checkpoint = *selected->checkpoint_id;
  // Adjacent turns that share one checkpoint form a group. start walks back to the group's first
  // turn and end past its last. For example, checkpoints [a, b, b, c] with index 2 selected give
  // start 1, end 3, and a prompt made of turns 1 and 2 joined by a line feed.
  std::size_t start = static_cast<std::size_t>(selected - state.turns.begin());
  while (start > 0 && state.turns[start - 1].checkpoint_id == checkpoint) --start;
  std::size_t end = start;
  std::string prompt;
  while (end < state.turns.size() && state.turns[end].checkpoint_id == checkpoint) {
    if (end > start) prompt += '\n';
    prompt += state.turns[end].prompt;
    ++end;
  }
  const std::string mode_text = mode_name(mode);
  publish(session.publisher, "session.rewind_started", Json{{"message_id", message_id}, {"mode", mode_text}});
  publish_status(session.publisher, "rewinding", "Rewinding");

  std::string provider_session_id;
  // A files rewind leaves the process, the turns and the checkpoints as they are.
  if (mode == RewindMode::Files) {
    co_await rewind_files(session, checkpoint);
    provider_session_id = co_await current_session_id(session);
  } else {
    auto prepare = [resolver = session.resolver, checkpoint] {
      return resolver->store().prepare_branch_before(checkpoint);
    };
    // If start_on_branch throws, it has already discarded this branch and terminated any
    // replacement.
    PreparedBranch branch = co_await on_store(session, std::move(prepare));
    std::unique_ptr<ClaudeProcess> replacement = co_await start_on_branch(session, branch, checkpoint, mode);
    provider_session_id = branch.session_id;
    // Nothing fails from here on: the old process's own failure to end is ignored.
    std::unique_ptr<ClaudeProcess> old = std::exchange(session.process, std::move(replacement));
    co_await terminate_process(std::move(old));
    // Turns from the group's first member on are dropped; the kept ones get their checkpoints
    // moved through the branch's uuid map.
    std::vector<TurnRecord> before(state.turns.begin(), state.turns.begin() + static_cast<std::ptrdiff_t>(start));
    const auto remapped = remap_turn_checkpoints(before, branch.uuid_map);
    state.turns = std::move(before);
    // The cached checkpoint ids, the open assistant message and a pending interrupt all belong to
    // the old process, so they are cleared.
    state.checkpoint_ids.reset();
    state.assistant_message_id.reset();
    state.interrupt_requested = false;
    // One "message.checkpoint" event for each kept turn whose checkpoint moved, in record order.
    for (const auto& [id, moved] : remapped) {
      publish(session.publisher, "message.checkpoint", Json{{"message_id", id}, {"checkpoint_id", moved}});
    }
  }
  publish(session.publisher, "session.rewound",
          Json{{"message_id", message_id},
               {"mode", mode_text},
               {"prompt", prompt},
               {"provider_session_id", provider_session_id}});
  publish_status(session.publisher, "idle", "Ready");
}

async::Task<Json> request_control(Session& session, std::string request_id, Json request) {
  const Json to_claude = Json{{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}};
  co_await write_json(*session.process, to_claude);
  // One deadline for the whole exchange, not one per line, so a stream of unrelated lines cannot
  // push it back.
  const Deadline deadline = std::chrono::steady_clock::now() + kControlRequestWait;
  for (;;) {
    const std::optional<OutputLine> line = co_await next_line_before(session.process->stdout_lines, deadline);
    if (!line) throw util::Error("provider rewind request timed out");
    if (line->kind == OutputLine::Kind::End) throw util::Error("provider exited during rewind");
    if (line->kind == OutputLine::Kind::Failed) {
      throw util::Error("failed reading provider control response: " + line->text);
    }
    Json value;
    try {
      value = Json::parse(line->text);
    } catch (const Json::parse_error& error) {
      throw util::Error(std::string("invalid provider control response: ") + error.what());
    }
    // Only an answer that carries this request's id ends the wait. Any other line, including
    // answers to other ids, goes to handle_output as the session loop would handle it.
    if (text_member(value, "type") == "control_response") {
      const Json response = member_or_null(value, "response");
      if (text_member(response, "request_id") == request_id) {
        if (text_member(response, "subtype") != "success") throw util::Error(control_error(response));
        co_return member_or_null(response, "response");
      }
    }
    co_await handle_output(session, std::move(value));
  }
}

async::Task<void> initialize_replacement(PipeLines& lines) {
  for (;;) {
    // When the surrounding race cancels the wait, next() throws operation_aborted, which ends this
    // loop.
    const OutputLine line = co_await lines.next();
    if (line.kind == OutputLine::Kind::End) throw util::Error("replacement provider session exited during startup");
    if (line.kind == OutputLine::Kind::Failed) throw util::Error("failed reading replacement session: " + line.text);
    Json value;
    try {
      value = Json::parse(line.text);
    } catch (const Json::parse_error& error) {
      throw util::Error(std::string("invalid replacement session response: ") + error.what());
    }
    // Lines that come before the initialize answer are dropped here, not published.
    if (text_member(value, "type") != "control_response") continue;
    const Json response = member_or_null(value, "response");
    if (text_member(response, "request_id") != "zorvane-rewind-initialize") continue;
    if (text_member(response, "subtype") != "success") throw util::Error(control_error(response));
    co_return;
  }
}

vocabulary::ProviderCommand command_for_session(const vocabulary::ProviderCommand& command,
                                                const std::string& session_id, bool resume) {
  vocabulary::ProviderCommand rewritten = command;
  // Only the first occurrence of either flag is rewritten; later ones stay as they are.
  const auto flag = std::find_if(rewritten.args.begin(), rewritten.args.end(),
                                 [](const std::string& arg) { return arg == "--resume" || arg == "--session-id"; });
  if (flag == rewritten.args.end()) throw util::Error("provider command has no replaceable session identity");
  // A flag in the last position has no value after it to replace.
  if (flag + 1 == rewritten.args.end()) throw util::Error("provider command has an incomplete session identity");
  *flag = resume ? "--resume" : "--session-id";
  *(flag + 1) = session_id;
  return rewritten;
}

std::vector<std::pair<std::string, std::string>> remap_turn_checkpoints(std::vector<TurnRecord>& records,
                                                                        const std::map<std::string, std::string>& map) {
  std::vector<std::pair<std::string, std::string>> moved;
  for (TurnRecord& record : records) {
    // Records without a checkpoint, or whose checkpoint is not in the map, are kept unchanged and
    // not reported.
    if (!record.checkpoint_id) continue;
    const auto found = map.find(*record.checkpoint_id);
    if (found == map.end()) continue;
    record.checkpoint_id = found->second;
    moved.emplace_back(record.message_id, found->second);
  }
  return moved;
}

std::string control_error(const Json& response) {
  const Json* error = member(response, "error");
  // A plain text "error" comes first; an object "error" yields its "message" text when it has one.
  if (error != nullptr && error->is_string()) return error->get<std::string>();
  if (error != nullptr) {
    if (std::optional<std::string> message = text_member(*error, "message")) return *message;
  }
  return "provider rejected the rewind request";
}

}  // namespace zorvane::agent_runtime::claude
