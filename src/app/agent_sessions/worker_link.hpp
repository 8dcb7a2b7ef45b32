#pragma once

// The worker link: one task per live session that connects to the session's worker socket, asks
// for the events the session has not stored, and then relays both ways: worker events into the
// session, queued commands to the worker. It reconnects when the worker closes the connection,
// with a bounded back-off while connections fail, and ends when the worker is gone for good,
// reports the session ended, fails, or turns out to serve another session. Then it publishes the
// closing events (unless the worker reported the end itself), removes the session from the
// registry when the entry is still this session, and finishes the run of a session this app
// started.
//
// The worker must run as this user: a listener of another user counts as a failed connection
// and is never written to.

#include "agent_runtime/launch_records.hpp"
#include "app/agent_sessions/session.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace zorvane::app::agent_sessions {

inline constexpr std::chrono::seconds kHandshakeLimit{8};
inline constexpr std::uint64_t kReplayTail = 50000;

// Starts the link on a strand of its own on `loop` and returns at once.
void connect_worker(boost::asio::any_io_executor loop, SessionsRef sessions, std::shared_ptr<AgentSession> session,
                    CommandReceiver commands, std::filesystem::path agent_dir);

// The link itself, for a caller that waits for its end; run it on a strand.
async::Task<void> run_worker_link(SessionsRef sessions, std::shared_ptr<AgentSession> session,
                                  std::shared_ptr<CommandReceiver> commands, std::filesystem::path agent_dir);

// The directory's worker.json when the worker that wrote it still runs: it records start ticks,
// its socket is the directory's, and the process of its pid has those ticks. Blocks.
std::optional<agent_runtime::WorkerMetadata> current_worker_identity(const std::filesystem::path& agent_dir);

}  // namespace zorvane::app::agent_sessions
