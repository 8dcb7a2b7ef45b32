// One client of an agent control socket: the token check, the daemon handshake relayed, then the
// client's requests one at a time, each forwarded, rewritten, answered here or refused by the
// table below. Blocking I/O on the client's own thread.

#include "agent/prepare_runtime.hpp"
#include "agent_control/proxy/nested_runs.hpp"
#include "agent_control/proxy/proxy_shared.hpp"
#include "agent_control/resources/environment.hpp"
#include "agent_control/resources/sandbox_paths.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_api/protocol/request_table.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <openssl/crypto.h>

#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace zorvane::agent_control::proxy {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
namespace error_code = protocol::error_code;

namespace {

// Ends the session with its text; the client sees its connection close.
class SessionEnd : public util::Error {
 public:
  using util::Error::Error;
};

// What a forwarded request leaves to do once the daemon has answered.
struct PendingChild {
  // The key the child is stored under in shared.children once the daemon confirms the launch;
  // forward_stop later admits a stop only for a runtime id found among these keys.
  std::string session_id;
  ControlledChild child;
};
struct PendingRegistration {
  // Taken from the rewritten RegisterRunRequest, not the client's request, so the run kept in
  // shared.runs is the one the daemon was asked to register.
  fs::path run_file;
};
struct PendingUnregistration {
  // The run to drop from shared.runs, but only once the daemon answers that it removed it; empty
  // when the rewritten removal names no file.
  fs::path run_file;
};
struct PendingStop {
  // Copied out before the request is moved, so book_keeping can find and revoke this child after a
  // stopped answer.
  std::string runtime_id;
};
using Pending = std::variant<std::monostate, PendingChild, PendingRegistration, PendingUnregistration, PendingStop>;

// Sent to the daemon on the session's connection; its answer is relayed unchanged.
struct Forward {
  protocol::RequestBody body;
  // std::monostate when nothing remains to do after the answer, as for a status or a runtime
  // command.
  Pending pending;
};
// Answered by the session itself.
struct Reply {
  protocol::ResponseBody body;
  // Prefix of the SessionEnd text when writing this reply to the client fails; the protocol
  // error's text follows it.
  std::string_view write_failure;
};
// An error answer; the session goes on.
struct Refusal {
  std::string_view code;
  std::string message;
};
using Outcome = std::variant<Forward, Reply, Refusal>;

// Used both for kinds the table refuses outright and for stops of runtimes this proxy did not
// launch.
Refusal forbidden() { return Refusal{error_code::kForbidden, "request is not in the agent control capability"}; }

// The step's outcome, or its failure answered with `code`.
template <class Step>
Outcome checked_step(std::string_view code, Step step) {
  // Only error::Error becomes a refusal, and the session goes on; any other exception leaves
  // through handle and serve, and proxy_agent_control_session catches only SessionEnd.
  try {
    return step();
  } catch (const error::Error& error) {
    return Refusal{code, error.what()};
  }
}

// ---- the kinds the capability holds ------------------------------------------------------------

template <class R>
Outcome refuse_kind(ProxyShared&, R) {
  // The request is taken and dropped unread; the kind alone decides the refusal.
  return forbidden();
}

// Forwarded unchanged, with no book-keeping after the answer.
Outcome forward_status(ProxyShared&, protocol::method::Status request) { return Forward{request, {}}; }

// Only a runtime this proxy launched may be stopped: anything else could be the user's terminals
// or agents.
Outcome forward_stop(ProxyShared& shared, protocol::StopRequest request) {
  // Only a StopRuntime target can pass; every other stop target is refused.
  const auto* runtime = std::get_if<protocol::StopRuntime>(&request.target);
  if (runtime == nullptr) return forbidden();
  {
    std::lock_guard lock(shared.children.mutex);
    // The lock covers only this lookup; nothing reserves the entry, so book_keeping looks the id
    // up again after the daemon answers.
    if (!shared.children.entries.contains(runtime->runtime_id)) return forbidden();
  }
  // Copied before the move below, since `runtime` points into `request`.
  std::string runtime_id = runtime->runtime_id;
  return Forward{std::move(request), PendingStop{std::move(runtime_id)}};
}

Outcome rewrite_register_run(ProxyShared& shared, protocol::RegisterAgentRunRequest request) {
  return checked_step(error_code::kRunRegistrationFailed, [&]() -> Outcome {
    // When the rewrite throws, the client gets kRunRegistrationFailed and nothing reaches the
    // daemon.
    protocol::RegisterRunRequest registration = agent_run_registration(request.run_file, shared.config);
    fs::path run_file = registration.run_file;
    return Forward{std::move(registration), PendingRegistration{std::move(run_file)}};
  });
}

Outcome rewrite_unregister_run(ProxyShared& shared, protocol::UnregisterAgentRunRequest request) {
  return checked_step(error_code::kRunUnregistrationFailed, [&]() -> Outcome {
    protocol::UnregisterRunRequest removal = agent_run_unregistration(request.run_file, shared.config, shared.runs);
    // A removal with no file leaves an empty path; it only matters if the daemon reports something
    // removed.
    fs::path run_file = removal.run_file.value_or(fs::path());
    return Forward{std::move(removal), PendingUnregistration{std::move(run_file)}};
  });
}

// The connection is kept under its id until released, taken over by a nested launch or swept by
// the shutdown; one made after the shutdown drained the registry is dropped at once.
Outcome connect_environment(ProxyShared& shared, protocol::ConnectAgentEnvironmentRequest request) {
  return checked_step(error_code::kEnvironmentConnectFailed, [&]() -> Outcome {
    // Any failure here becomes a kEnvironmentConnectFailed refusal before any registry is touched.
    resources::ConnectedEnvironment connected = resources::connect_nested_environment(request, shared.config);
    std::optional<PendingEnvironmentConnection> dropped;
    {
      std::lock_guard lock(shared.environments.mutex);
      // Read under the environments lock so a shutdown's drain cannot slip between this check and
      // the insertion; a late connection goes into `dropped` and is destroyed when the lambda
      // returns, after the lock is released, while the client still gets its answer.
      if (shared.stop_requested) {
        dropped.emplace(std::move(connected.connection));
      } else {
        // emplace would keep an entry that already has the key, so erasing first makes a repeated
        // connection id replace the older connection.
        shared.environments.entries.erase(connected.answer.connection_id);
        shared.environments.entries.emplace(connected.answer.connection_id, std::move(connected.connection));
      }
    }
    return Reply{std::move(connected.answer), "failed to write environment response: "};
  });
}

Outcome release_environment(ProxyShared& shared, protocol::ReleaseAgentEnvironmentRequest request) {
  std::optional<PendingEnvironmentConnection> released;
  {
    std::lock_guard lock(shared.environments.mutex);
    const auto found = shared.environments.entries.find(request.connection_id);
    if (found != shared.environments.entries.end()) {
      released = std::move(found->second);
      // Erased under the lock; the moved-out connection is destroyed only after the lock is
      // released.
      shared.environments.entries.erase(found);
    }
  }
  const bool was_there = released.has_value();
  // Destroyed here, outside the registry lock. An unknown or already released id gets a false
  // answer, not an error.
  released.reset();
  return Reply{protocol::ReleaseAgentEnvironmentResponse{was_there}, "failed to write environment release response: "};
}

Outcome refresh_transcripts(ProxyShared& shared, protocol::RefreshAgentTranscriptsRequest request) {
  return checked_step(error_code::kTranscriptRefreshFailed, [&]() -> Outcome {
    // The agent's path is mapped to this side of the sandbox and its folder made ready before the
    // refresh; a failure of either is a kTranscriptRefreshFailed refusal.
    const fs::path agent_dir = resources::map_sandbox_path(request.agent_dir, shared.config);
    resources::ensure_nested_agent_dir(agent_dir, shared.config);
    std::optional<fs::path> binary;
    // A binary the client names wins over the provider's lookup; when neither yields one,
    // `program` stays empty and the refresh is given std::nullopt.
    if (request.binary) binary = resolve_nested_agent_binary(*request.binary, shared.config);
    if (!binary) binary = lookup_provider_binary(request.provider, shared.config);
    std::optional<std::string> program;
    if (binary) program = binary->native();
    const bool changed = agent::refresh_agent_transcripts(request.provider, program, agent_dir, true, request.bare);
    return Reply{protocol::RefreshAgentTranscriptsResponse{changed}, "failed to write transcript refresh response: "};
  });
}

Outcome rewrite_launch(ProxyShared& shared, protocol::LaunchAgentRuntimeRequest request) {
  return checked_step(error_code::kAgentPrepareFailed, [&]() -> Outcome {
    // The launch is prepared against shared.environments, where a connection may be taken over;
    // the child is kept only if the daemon answers with a LaunchAgentResponse.
    PreparedLaunch launch = prepare_nested_agent(request, shared.config, shared.environments);
    return Forward{std::move(launch.request), PendingChild{std::move(launch.session_id), std::move(launch.child)}};
  });
}

Outcome rewrite_command(ProxyShared& shared, protocol::AgentRuntimeCommandRequest request) {
  return checked_step(error_code::kAgentCommandFailed, [&]() -> Outcome {
    // The command is rewritten against shared.children; no book-keeping follows its answer.
    return Forward{nested_agent_command(request, shared.config, shared.children), {}};
  });
}

// ---- the table -----------------------------------------------------------------------------

using protocol::row;

// Every kind has a row here, so a new kind does not build until it is given one.
constexpr bool proxy_serves(protocol::RequestAccess) { return true; }

// Each row pairs a request kind with its handler; Hello is refused because serve consumes the one
// hello before the loop, so a second one is never passed on.
constexpr auto kTable =
    std::make_tuple(row<protocol::Hello>(&refuse_kind<protocol::Hello>),  // after the handshake
                    row<protocol::method::Status>(&forward_status),
                    row<protocol::method::ListRuntimes>(&refuse_kind<protocol::method::ListRuntimes>),
                    row<protocol::method::ListRuns>(&refuse_kind<protocol::method::ListRuns>),
                    row<protocol::method::GetRunCatalog>(&refuse_kind<protocol::method::GetRunCatalog>),
                    row<protocol::WatchRunCatalogRequest>(&refuse_kind<protocol::WatchRunCatalogRequest>),
                    row<protocol::AddRunRoot>(&refuse_kind<protocol::AddRunRoot>),
                    row<protocol::RemoveRunRoot>(&refuse_kind<protocol::RemoveRunRoot>),
                    row<protocol::RemoteRunRootRequest>(&refuse_kind<protocol::RemoteRunRootRequest>),
                    row<protocol::method::ListRunRoots>(&refuse_kind<protocol::method::ListRunRoots>),
                    row<protocol::RegisterRunRequest>(&refuse_kind<protocol::RegisterRunRequest>),
                    row<protocol::UnregisterRunRequest>(&refuse_kind<protocol::UnregisterRunRequest>),
                    row<protocol::RegisterAgentRunRequest>(&rewrite_register_run),
                    row<protocol::UnregisterAgentRunRequest>(&rewrite_unregister_run),
                    row<protocol::CreateTerminalRequest>(&refuse_kind<protocol::CreateTerminalRequest>),
                    row<protocol::ConnectAgentEnvironmentRequest>(&connect_environment),
                    row<protocol::ReleaseAgentEnvironmentRequest>(&release_environment),
                    row<protocol::RefreshAgentTranscriptsRequest>(&refresh_transcripts),
                    row<protocol::LaunchAgentRuntimeRequest>(&rewrite_launch),
                    row<protocol::LaunchAgentRequest>(&refuse_kind<protocol::LaunchAgentRequest>),
                    row<protocol::AgentRuntimeCommandRequest>(&rewrite_command),
                    row<protocol::AgentCommandRequest>(&refuse_kind<protocol::AgentCommandRequest>),
                    row<protocol::AttachTerminalRequest>(&refuse_kind<protocol::AttachTerminalRequest>),
                    row<protocol::ResizeTerminalRequest>(&refuse_kind<protocol::ResizeTerminalRequest>),
                    row<protocol::method::Heartbeat>(&refuse_kind<protocol::method::Heartbeat>),
                    row<protocol::method::DetachTerminal>(&refuse_kind<protocol::method::DetachTerminal>),
                    row<protocol::ReplaceDaemonRequest>(&refuse_kind<protocol::ReplaceDaemonRequest>),
                    row<protocol::StopRequest>(&forward_stop));

Outcome handle(ProxyShared& shared, protocol::RequestBody body) {
  // The first lambda runs the handler of the row matching the body's kind; the second one's answer
  // is a refusal.
  return protocol::visit_request<kTable, proxy_serves>(
      std::move(body), [&shared](auto serve, auto request) { return serve(shared, std::move(request)); },
      [](auto) -> Outcome { return forbidden(); });
}

// ---- the connection ------------------------------------------------------------------------

// Compared in constant time once the lengths agree, so the time taken tells nothing of the token.
bool token_matches(const std::optional<std::string>& offered, const std::string& token) {
  // A missing token fails at once; a length mismatch returns before CRYPTO_memcmp, so only the
  // length can show in the timing. Example: "abc" against a four-byte token fails on the size
  // check.
  return offered && offered->size() == token.size() && CRYPTO_memcmp(offered->data(), token.data(), token.size()) == 0;
}

void write_error(int client, const protocol::RequestId& id, std::string_view code, std::string message) {
  try {
    // A client that cannot take the error answer ends the session.
    protocol::write_json(client, protocol::Response::error(id, code, std::move(message)));
  } catch (const protocol::ProtocolError& error) {
    throw SessionEnd(error.what());
  }
}

void ensure_daemon(const AgentControlConfig& config) {
  try {
    (void)daemon_api::client::DaemonClient::connect(config.daemon_paths, Clock::now() + config.welcome_time);
    return;
  } catch (const util::Error&) {
    // None answers: start one below.
  }
  // Reached only when the probe failed; if no daemon can be started, the session ends with that
  // failure's text.
  try {
    (void)daemon_api::client::ensure_with_executable(config.daemon_paths, config.cli_executable);
  } catch (const util::Error& error) {
    throw SessionEnd(error.what());
  }
}

util::UniqueFd connect_daemon(const AgentControlConfig& config) {
  try {
    util::UniqueFd daemon = daemon_api::client::connect_unix(
        config.daemon_paths.socket(), daemon_api::client::Clock::now() + daemon_api::client::kConnectTimeout);
    // A socket served by another user of the machine is refused before any request goes through
    // it.
    daemon_api::client::require_peer_is_current_user(daemon.get());
    return daemon;
  } catch (const util::IoError& error) {
    throw SessionEnd(std::string("failed to connect agent control proxy to daemon: ") + error.what());
  }
}

// The daemon's answer as it came, and decoded for the book-keeping.
struct DaemonAnswer {
  std::string payload;
  protocol::Response response;
};

DaemonAnswer read_daemon_answer(int daemon, std::string_view closed, std::string_view failed) {
  try {
    std::optional<protocol::Frame> frame = protocol::read_frame(daemon);
    // No frame means the daemon closed its end; the caller's `closed` text ends the session.
    if (!frame) throw SessionEnd(std::string(closed));
    protocol::Response response = protocol::detail::decode_json_frame<protocol::Response>(*frame);
    // The raw payload is kept so the client gets the daemon's bytes as they came; the decoded
    // response feeds book_keeping only.
    return DaemonAnswer{std::move(frame->payload), std::move(response)};
  } catch (const protocol::ProtocolError& error) {
    throw SessionEnd(std::string(failed) + error.what());
  }
}

void relay(int client, const std::string& payload, std::string_view failed) {
  try {
    // The daemon's payload is written as a new JSON frame without being decoded again.
    protocol::write_frame(client, protocol::FrameKind::Json, payload);
  } catch (const protocol::ProtocolError& error) {
    throw SessionEnd(std::string(failed) + error.what());
  }
}

// A child or run the daemon confirmed after the shutdown drained the registries is undone at once,
// so nothing escapes the sweep.
void keep_child(ProxyShared& shared, PendingChild pending) {
  {
    std::lock_guard lock(shared.children.mutex);
    // Checked under the children lock, so either the shutdown's drain sees this entry or this call
    // sees stop_requested.
    if (!shared.stop_requested) {
      shared.children.entries.insert_or_assign(std::move(pending.session_id), std::move(pending.child));
      return;
    }
  }
  std::vector<std::pair<std::string, ControlledChild>> late;
  late.emplace_back(std::move(pending.session_id), std::move(pending.child));
  // A one-entry list stops the late child at once, outside the lock.
  stop_children(shared.config.daemon_paths, std::move(late));
}

void keep_run(ProxyShared& shared, const fs::path& run_file) {
  {
    std::lock_guard lock(shared.runs.mutex);
    if (!shared.stop_requested) {
      shared.runs.entries.insert_or_assign(protocol::active_run_id_for_file(run_file), run_file);
      return;
    }
  }
  // A throwaway registry lets the same unregistration path as the shutdown remove the late run.
  RunRegistry late;
  late.entries.emplace(protocol::active_run_id_for_file(run_file), run_file);
  unregister_nested_runs(late, shared.config.daemon_paths);
}

void book_keeping(ProxyShared& shared, Pending pending, const protocol::ResponseBody& answer) {
  if (auto* child = std::get_if<PendingChild>(&pending)) {
    // Only the success answer records anything; an error answer leaves every registry as it was.
    if (std::holds_alternative<protocol::LaunchAgentResponse>(answer)) keep_child(shared, std::move(*child));
  } else if (auto* registration = std::get_if<PendingRegistration>(&pending)) {
    if (std::holds_alternative<protocol::RunResponse>(answer)) keep_run(shared, registration->run_file);
  } else if (auto* removal = std::get_if<PendingUnregistration>(&pending)) {
    const auto* removed = std::get_if<protocol::UnregisterRunResponse>(&answer);
    // A removal the daemon did not confirm keeps the run on record.
    if (removed != nullptr && removed->removed) {
      std::lock_guard lock(shared.runs.mutex);
      shared.runs.entries.erase(protocol::active_run_id_for_file(removal->run_file));
    }
  } else if (auto* stop = std::get_if<PendingStop>(&pending)) {
    const auto* stopped = std::get_if<protocol::StopResponse>(&answer);
    // A stop that did not happen leaves the child registered, so it can still be stopped later.
    if (stopped == nullptr || !stopped->stopped) return;
    std::optional<ControlledChild> revoked;
    {
      std::lock_guard lock(shared.children.mutex);
      const auto found = shared.children.entries.find(stop->runtime_id);
      // Gone already, for example when another stop or the shutdown took it: nothing left to
      // revoke.
      if (found == shared.children.entries.end()) return;
      revoked.emplace(std::move(found->second));
      shared.children.entries.erase(found);
    }
    try {
      // Revoked outside the children lock; a failure ends the session.
      revoke_child_capability(std::move(*revoked));
    } catch (const util::Error& error) {
      throw SessionEnd(error.what());
    }
  }
}

void forward(int client, int daemon, ProxyShared& shared, const protocol::RequestId& id, Forward forwarded) {
  // The daemon's descriptor is bounded by answer_time for the whole exchange, relay to the client
  // included, until the scope ends on return.
  const DeadlineScope bounded(shared.deadlines, daemon, Clock::now() + shared.config.answer_time);
  try {
    protocol::write_json(daemon, protocol::Request{id, std::move(forwarded.body)});
  } catch (const protocol::ProtocolError& error) {
    throw SessionEnd(std::string("failed to forward agent control request: ") + error.what());
  }
  DaemonAnswer answer = read_daemon_answer(daemon, "daemon closed during agent control request",
                                           "failed to read agent control response: ");
  // Book-keeping runs before the relay, so the registries already hold the change when the client
  // reads the answer; if it throws SessionEnd, the client never gets that answer.
  book_keeping(shared, std::move(forwarded.pending), answer.response.body);
  relay(client, answer.payload, "failed to forward agent control response: ");
}

void serve(int client, ProxyShared& shared) {
  std::optional<protocol::Request> first;
  try {
    first = protocol::read_json<protocol::Request>(client);
  } catch (const protocol::ProtocolError& error) {
    throw SessionEnd(std::string("failed to read agent control hello: ") + error.what());
  }
  // The hello came in time; what the client sends later may wait as long as it likes.
  shared.deadlines.clear(client);
  // A client that closes before sending anything ends the session without an error.
  if (!first) return;
  auto* hello = std::get_if<protocol::Hello>(&first->body);
  if (hello == nullptr) {
    // The session ends after this answer; a client must reconnect to try again.
    write_error(client, first->request_id, error_code::kHandshakeRequired, "hello must be the first request");
    return;
  }
  if (!token_matches(hello->auth_token, shared.token)) {
    write_error(client, first->request_id, error_code::kUnauthorized, "agent control token is missing or invalid");
    return;
  }
  // Stripped so that the proxy's own token is never passed on to the daemon.
  hello->auth_token.reset();
  ensure_daemon(shared.config);
  const util::UniqueFd daemon = connect_daemon(shared.config);
  {
    // The handshake with the daemon is bounded by welcome_time; after this block the daemon
    // descriptor has no deadline until forward sets one.
    const DeadlineScope bounded(shared.deadlines, daemon.get(), Clock::now() + shared.config.welcome_time);
    try {
      // The client's own hello, token removed, is what the daemon sees; its welcome is relayed
      // unchanged.
      protocol::write_json(daemon.get(), *first);
    } catch (const protocol::ProtocolError& error) {
      throw SessionEnd(std::string("failed to forward daemon hello: ") + error.what());
    }
    const DaemonAnswer welcome = read_daemon_answer(daemon.get(), "daemon closed during agent control handshake",
                                                    "failed to read daemon welcome: ");
    relay(client, welcome.payload, "failed to forward daemon welcome: ");
  }

  // One request at a time: the next is read only after the previous one was forwarded and
  // answered, replied to or refused.
  while (true) {
    std::optional<protocol::Request> request;
    try {
      request = protocol::read_json<protocol::Request>(client);
    } catch (const protocol::ProtocolError& error) {
      throw SessionEnd(std::string("failed to read agent control request: ") + error.what());
    }
    // End of stream from the client ends the session normally.
    if (!request) return;
    Outcome outcome = handle(shared, std::move(request->body));
    if (auto* forwarded = std::get_if<Forward>(&outcome)) {
      forward(client, daemon.get(), shared, request->request_id, std::move(*forwarded));
    } else if (auto* reply = std::get_if<Reply>(&outcome)) {
      try {
        protocol::write_json(client, protocol::Response{request->request_id, std::move(reply->body)});
      } catch (const protocol::ProtocolError& error) {
        throw SessionEnd(std::string(reply->write_failure) + error.what());
      }
    } else {
      auto& refusal = std::get<Refusal>(outcome);
      // A refusal is answered and the loop goes on to the next request.
      write_error(client, request->request_id, refusal.code, std::move(refusal.message));
    }
  }
}

}  // namespace

// Returns std::nullopt when the client closed or the handshake was refused after its answer, and
// the SessionEnd text when the session broke off.
std::optional<std::string> proxy_agent_control_session(int client, ProxyShared& shared) {
  try {
    serve(client, shared);
    return std::nullopt;
  } catch (const SessionEnd& end) {
    return end.what();
  }
}

}  // namespace zorvane::agent_control::proxy
