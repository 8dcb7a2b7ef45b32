#pragma once

// The UI bridge: agents join over HTTP and get a UI session, send input that becomes a command
// queued to exactly one connected browser, and read what the browsers report (observations and
// results). One bridge per app, made at start-up; shared by the agent endpoints and every browser
// socket.
//
// The lock rule: the bridge is the one owner of its state (sessions, connected clients, their
// observations, pending commands, kept results, the next command id), one `State` behind one
// mutex. Every verb takes the mutex once, makes its whole change and lets go; it never suspends
// or takes another lock while holding it. A command queue is sent to or closed only after the
// mutex is let go (the queue has its own lock), so a browser may go away between a command's
// filing as pending and its sending: the refusal then takes the entry back. The verbs are plain
// calls: none waits, so any thread or coroutine may call them. Nothing is saved.
//
// How a command ends: the browser reports a status ("completed", "failed", "rejected", or any of
// the six words), or its connection ends or is replaced while the command is pending, which
// files "interrupted" with the error {"code":"client_disconnected","message":"Browser client
// disconnected before completing the command"}. A result counts only while the command is pending
// and only from the client it was sent to; anything else is dropped. A session keeps its latest
// 256 results. A pending command has no time limit.
//
// Session ids ("ui_" and a UUID v4) are the agents' credentials: handed out only by join, never
// logged or listed.

#include "app/ui_bridge/records.hpp"
#include "async/bounded_channel.hpp"
#include "http/message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvane::app::ui_bridge {

namespace asio = boost::asio;

using CommandQueue = async::BoundedChannel<Command>;

struct UiSession {
  std::string agent_id;
  // The browser the session is bound to, when it joined with one.
  std::optional<std::string> client_id;
};

struct ClientObservation {
  std::uint64_t revision = 0;
  nlohmann::json state;
};

// A verb's refusal: the status and the message the agent gets.
struct Refused {
  http::Status status;
  std::string message;
};

class UiBridge {
 public:
  UiBridge() = default;
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  // A new session for the (trimmed, non-empty) agent name, bound to `client_id` when given; the
  // client need not be connected. Gives "ui_" and a lower-case hyphenated UUID v4.
  std::string create_session(std::string agent_id, std::optional<std::string> client_id);
  std::optional<UiSession> session(const std::string& session_id);
  // The connected clients, sorted byte-wise.
  std::vector<std::string> client_ids();
  // The client that receives the session's input: its bound client when connected, else the only
  // connected one. 409 "multiple browser clients are connected; join with client_id" for an
  // unbound session among several; 503 "no Zorvane browser client is connected" otherwise.
  std::variant<std::string, Refused> selected_client(const UiSession& session);
  // Queues the payload to the client without waiting and gives the command as queued: 503
  // "Zorvane browser client disconnected" when the client is gone or its queue closed, 429
  // "Zorvane browser command queue is full" with 256 commands waiting. The command id is spent
  // even then; a refused command leaves nothing pending.
  std::variant<Command, Refused> dispatch(std::string session_id, std::string client_id, nlohmann::json payload);

  // A browser socket's registration: its command queue and the id of this connection. A client
  // id registered again replaces the earlier connection, whose queue closes and whose pending
  // commands are interrupted at once.
  struct Registration {
    CommandQueue::Receiver commands;
    std::string connection_id;
  };
  Registration register_client(const std::string& client_id);
  // The last report wins, whatever its revision.
  void record_observation(const std::string& client_id, std::uint64_t revision, nlohmann::json state);
  void record_result(std::string client_id, std::uint64_t command_id, ResultStatus status,
                     std::optional<nlohmann::json> result, std::optional<nlohmann::json> error);
  // The end of a connection: when it still owns the client id, the client and its observation go
  // and its pending commands are interrupted; otherwise nothing changes.
  void unregister_client(const std::string& client_id, const std::string& connection_id);

  std::optional<ClientObservation> observation(const std::string& client_id);
  // The session's retained results, oldest first; reading removes none.
  std::vector<CommandResult> results(const std::string& session_id);

 private:
  struct ConnectedClient {
    CommandQueue sender;
    std::string connection_id;
  };
  struct PendingCommand {
    std::string session_id;
    std::string client_id;
  };

  struct State {
    std::uint64_t next_command_id = 1;
    std::unordered_map<std::string, UiSession> sessions;
    std::unordered_map<std::string, ConnectedClient> clients;
    std::unordered_map<std::string, ClientObservation> observations;
    std::unordered_map<std::uint64_t, PendingCommand> pending;
    std::unordered_map<std::string, std::deque<CommandResult>> results;

    // Ends the client's pending commands as interrupted, filing each result.
    void interrupt_pending_for_client(const std::string& client_id);
    void file_result(const std::string& session_id, CommandResult result);
  };

  std::mutex mutex_;
  State state_;
};

}  // namespace zorvane::app::ui_bridge
