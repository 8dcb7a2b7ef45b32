#pragma once

// Creating, attaching and stopping sessions, as the API's handlers do it.
//
// A created session is pending ("starting") at once and a start-up task does the slow work:
// the session service prepares the agent, creates and registers its run and has the daemon
// launch the worker, its progress texts replacing the pending detail. Then the live session is
// registered and linked to its worker; a failure leaves the entry "failed" with the text; a stop
// meanwhile (the cancel flag) leaves nothing behind and the run "stopped".

#include "app/agent_sessions/discovery.hpp"
#include "app/agent_sessions/records.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>
#include <variant>

namespace zorvane::app::agent_sessions {

// The pending summary; the start-up task runs on a strand of its own on `loop`.
AgentSessionInfo create_session(boost::asio::any_io_executor loop, SessionsRef sessions);

// The registered session's summary; else the discovered worker of that id registered and linked
// (404 "agent session not found" without one; load_session_targets' failures as they are).
async::Task<std::variant<AgentSessionInfo, ApiFailure>> attach_session(boost::asio::any_io_executor loop,
                                                                       SessionsRef sessions, std::string id);

// Stops whichever kind of session `id` is, taking it out of the registry first: a pending one is
// only flagged; a started one has its runtime stopped and its run finished; an attached or
// discovered one is stopped through the daemon, or directly when the daemon does not stop it,
// and its run finished. Nothing when done; else 404, the discovery's failure, or 500 with the
// stop's message.
async::Task<std::optional<ApiFailure>> stop_session(SessionsRef sessions, std::string id);

}  // namespace zorvane::app::agent_sessions
