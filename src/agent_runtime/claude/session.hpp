#pragma once

// The session loop of a structured Claude session: Claude's output lines and the worker's
// commands, one at a time, each handled to its end before the next is taken.

#include "agent_runtime/claude/artifacts.hpp"
#include "agent_runtime/claude/process.hpp"
#include "agent_runtime/claude/state.hpp"
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zorvane::agent_runtime::claude {

// Everything the loop owns, handed by reference to the parts that handle one line or command.
struct Session {
  EventPublisher publisher;
  AgentRuntimeSpec spec;
  // Holds the transcript store; shared with the worker's connections.
  std::shared_ptr<ClaudeArtifactResolver> resolver;
  // Where file work (the transcript store, image checks) and process starts run.
  boost::asio::any_io_executor blocking;
  RuntimeState state;
  // Replaced by a conversation rewind.
  std::unique_ptr<ClaudeProcess> process;
  // Where each turn's checkpoint lookup runs: one thread of the session's own, kept warm by a
  // lookup a turn. The pool wakes the thread idle longest, so there every thread of it would in
  // turn warm its own stack, heap and caches, for some fifty turns.
  boost::asio::any_io_executor lookups{};
};

// How long the loop's end waits for Claude to exit before killing it, and again after the kill.
inline constexpr std::chrono::seconds kExitWait{5};

// Runs the session until it ends: "connecting", the initialize request, then lines and commands
// until the output ends, reading it fails, the queue closes, a shutdown or a failed command. Then
// waits for Claude to end, still taking commands (a shutdown kills it), for at most kExitWait
// before killing it, and publishes the final status: "closed"/"Session stopped" after a
// shutdown, "failed waiting for Claude: {}", "Claude exited with {}", or "closed"/"Claude exited".
async::Task<void> run(StartedChild child, AgentRuntimeSpec spec, EventPublisher publisher,
                      std::shared_ptr<ClaudeArtifactResolver> resolver, worker::CommandQueue::Receiver commands,
                      boost::asio::any_io_executor blocking);

// Accepts a user message: a repeated message id is ignored; otherwise its four events and
// "working", the turn bookkeeping, and the write to Claude, after which its TurnRecord is kept.
// Throws util::Error with the write's text (the events and bookkeeping stay).
async::Task<void> send_message(Session& session, std::string text, std::string message_id);

}  // namespace zorvane::agent_runtime::claude
