/*
 * Runs one browser tab's socket as a single loop over a signal queue fed by two coroutines. One
 * forwards commands from the bridge's queue for this client, the other forwards frames read from
 * the tab. Each one sends with send_and_wait before reading again, and forwards one final empty
 * signal when its side ends. The loop writes each command to the tab as JSON and hands text frames
 * to read_report and the bridge. On any end it unregisters with its own connection id, then closes
 * the queue and the socket and awaits the queue's stop.
 */
#include "app/ui_bridge/browser_socket.hpp"

#include "async/signal_queue.hpp"
#include "json/codec.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace zorvane::app::ui_bridge {

namespace {

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  // Only a JSON unsigned integer counts; a negative number, a float such as 3.0, or a numeric
  // string gives nothing.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// An optional member: absent and null read as nothing.
std::optional<nlohmann::json> any_of(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return *found;
}

}  // namespace

std::optional<TabReport> read_report(std::string_view text) {
  // Parsed without exceptions: invalid text gives a discarded value, which fails the object check
  // below.
  nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (!report.is_object()) return std::nullopt;
  auto type = report.find("type");
  if (type == report.end() || !type->is_string()) return std::nullopt;
  if (*type == "observation") {
    std::optional<std::uint64_t> revision = unsigned_of(report, "revision");
    auto state = report.find("state");
    // state may be any JSON value, null included.
    if (!revision || state == report.end()) return std::nullopt;
    return TabObservation{*revision, std::move(*state)};
  }
  if (*type == "result") {
    std::optional<std::uint64_t> command_id = unsigned_of(report, "command_id");
    auto status_value = report.find("status");
    if (!command_id || status_value == report.end() || !status_value->is_string()) return std::nullopt;
    ResultStatus status;
    try {
      // The status is written back to its JSON text and decoded through the enum's codec, so only
      // the six known words pass.
      status = json::decode<ResultStatus>(status_value->dump());
    } catch (const json::DecodeError&) {
      return std::nullopt;
    }
    return TabResult{*command_id, status, any_of(report, "result"), any_of(report, "error")};
  }
  return std::nullopt;
}

namespace {

struct QueuedCommand {
  std::optional<Command> command;  // nothing: the queue closed
};
struct FromTab {
  std::optional<http::WebSocketMessage> message;  // nothing: the tab is gone
};
using TabSignal = std::variant<QueuedCommand, FromTab>;
using TabQueue = async::SignalQueue<TabSignal>;

async::Task<void> take_commands(CommandQueue::Receiver commands, TabQueue::Sender send) {
  for (;;) {
    std::optional<Command> command = co_await commands.recv();
    // Read before the move, so the exit test does not depend on the moved-from optional.
    const bool closed = !command;
    QueuedCommand signal{std::move(command)};
    // The empty signal is forwarded too; that is how the main loop learns the queue closed.
    co_await send.send_and_wait(std::move(signal));
    if (closed) co_return;
  }
}

async::Task<void> read_tab(std::shared_ptr<http::WebSocket> socket, TabQueue::Sender send) {
  for (;;) {
    std::optional<http::WebSocketMessage> message = co_await http::read_message(*socket);
    const bool ended = !message;
    FromTab signal{std::move(message)};
    // An ended read is forwarded as an empty message, which ends the main loop.
    co_await send.send_and_wait(std::move(signal));
    if (ended) co_return;
  }
}

}  // namespace

void record_report(UiBridge& bridge, const std::string& client_id, std::string_view text) {
  std::optional<TabReport> report = read_report(text);
  if (!report) return;
  if (auto* observation = std::get_if<TabObservation>(&*report)) {
    bridge.record_observation(client_id, observation->revision, std::move(observation->state));
  } else {
    TabResult& result = std::get<TabResult>(*report);
    bridge.record_result(client_id, result.command_id, result.status, std::move(result.result),
                         std::move(result.error));
  }
}

async::Task<void> browser_stream(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<UiBridge> bridge,
                                 std::string client_id) {
  // Registered before the ready message, so commands dispatched from now on land in this
  // connection's queue.
  UiBridge::Registration registration = bridge->register_client(client_id);
  TabQueue queue(co_await asio::this_coro::executor);
  queue.add_source(take_commands(std::move(registration.commands), queue.sender()));
  queue.add_source(read_tab(socket, queue.sender()));
  const std::string ready = json::to_compact(ReadyMessage{.client_id = client_id});
  // If the ready message cannot be sent, the loop is skipped, but the client is still unregistered
  // below.
  bool going = co_await http::send_message(*socket, false, ready);
  while (going) {
    std::optional<TabSignal> signal = co_await queue.next();
    if (!signal) break;
    if (auto* queued = std::get_if<QueuedCommand>(&*signal)) {
      // An empty command means the bridge closed the queue, as when a newer connection took this
      // client id.
      if (!queued->command) break;
      const std::string text = json::to_compact(CommandMessage{.command = std::move(*queued->command)});
      going = co_await http::send_message(*socket, false, text);
    } else {
      std::optional<http::WebSocketMessage>& message = std::get<FromTab>(*signal).message;
      if (!message) break;
      // Binary frames are ignored; only text frames can carry a report.
      if (!message->binary) record_report(*bridge, client_id, message->data);
    }
  }
  // Uses this connection's id, so a replaced connection leaves the newer one's registration
  // untouched; once it is done, later dispatches to this id get 503 instead of landing in a queue
  // nobody reads.
  bridge->unregister_client(client_id, registration.connection_id);
  queue.close();
  co_await http::close_websocket(*socket);
  co_await queue.stop();
}

}  // namespace zorvane::app::ui_bridge
