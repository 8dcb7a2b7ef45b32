#include "app/agent_sessions/socket.hpp"

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/worker/serve_client.hpp"
#include "async/signal_queue.hpp"
#include "async/sleep.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "util/uuid.hpp"
#include "util/whitespace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <utility>
#include <vector>

namespace zorvane::app::agent_sessions {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kSocketAsTuple = asio::as_tuple(asio::use_awaitable);
// How often a batch being gathered looks for more events.
constexpr std::chrono::microseconds kBatchSlice{500};

constexpr std::string_view kEventsHead = R"({"type":"events","events":[)";
constexpr std::string_view kEventsTail = "]}";

// A frame's head and tail around its events: {"type":"snapshot",...,"events":[ and ],"reset":...}.
std::string snapshot_head(const AgentSessionInfo& info) {
  std::string out = R"({"type":"snapshot","session":)";
  out.append(json::to_compact(info));
  out.append(R"(,"events":[)");
  return out;
}

std::string snapshot_tail(const Snapshot& snapshot) {
  std::string out = R"(],"reset":)";
  out.append(snapshot.reset ? "true" : "false");
  out.append(R"(,"history_truncated":)");
  out.append(snapshot.history_truncated ? "true" : "false");
  out.push_back('}');
  return out;
}

// The frame: its head, each event's stored JSON with commas between, its tail. Built at its exact
// size: a snapshot holds up to 50,000 events, and a string grown by doubling would copy them again
// and take up to twice the room.
std::string frame_text(std::string_view head, std::span<const EventRef> events, std::string_view tail) {
  std::size_t size = head.size() + tail.size() + events.size();
  for (const EventRef& event : events) size += event->json().size();
  std::string out;
  out.reserve(size);
  out.append(head);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(events[i]->json());
  }
  out.append(tail);
  return out;
}

// A message from the browser, or its end.
struct ClientMessage {
  bool ended = false;
  bool text = false;
  std::string data;
};

// Events in sending order, or the subscription's news: it lagged, or it is closed.
struct EventBatch {
  std::vector<EventRef> events;
  bool lagged = false;
  bool closed = false;
};

using SocketSignal = std::variant<ClientMessage, EventBatch>;
using SocketQueue = async::SignalQueue<SocketSignal>;

async::Task<void> read_client(std::shared_ptr<http::WebSocket> socket, SocketQueue::Sender send) {
  beast::flat_buffer buffer;
  for (;;) {
    const boost::system::error_code error = co_await http::read_whole(*socket, buffer);
    // Each signal named first: g++ 12 destroys a temporary inside a co_await expression twice.
    SocketSignal message(ClientMessage{static_cast<bool>(error), false, {}});
    if (!error) {
      std::get<ClientMessage>(message).text = socket->stream().got_text();
      std::get<ClientMessage>(message).data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    co_await send.send_and_wait(std::move(message));
    if (error) co_return;
  }
}

// Hands over the subscription's events a batch at a time: the first event opens a batch, which
// takes what else comes within the batch window, up to the batch limit; a full batch goes at once.
async::Task<void> gather_events(std::shared_ptr<EventBroadcast::Receiver> events, SocketQueue::Sender send) {
  for (;;) {
    EventBroadcast::Received first = co_await events->recv();
    using Status = EventBroadcast::Received::Status;
    if (first.status != Status::Value) {
      const bool closed = first.status == Status::Closed;
      SocketSignal news(EventBatch{{}, !closed, closed});
      co_await send.send_and_wait(std::move(news));
      if (closed) co_return;
      continue;
    }
    EventBatch batch;
    batch.events.reserve(kBatchLimit);
    batch.events.push_back(std::move(first.value));
    const auto below_limit = [&batch](const EventRef&) { return batch.events.size() < kBatchLimit; };
    const auto deadline = std::chrono::steady_clock::now() + kBatchWindow;
    events->try_recv_values(batch.events, below_limit);
    // Looked at again every slice of the window, so a batch that fills goes out within a slice.
    for (auto now = std::chrono::steady_clock::now(); batch.events.size() < kBatchLimit && now < deadline;
         now = std::chrono::steady_clock::now()) {
      co_await async::sleep_until(std::min(deadline, now + kBatchSlice));
      const std::size_t had = batch.events.size();
      events->try_recv_values(batch.events, below_limit);
      // A lag or the close stops the gathering; the next recv() reports it after this batch.
      if (batch.events.size() == had && events->stopped()) break;
    }
    SocketSignal gathered(std::move(batch));
    co_await send.send_and_wait(std::move(gathered));
  }
}

// The command, or why the text is none.
std::variant<ClientCommand, std::string> decode_client(const std::string& text) {
  try {
    return json::decode<ClientCommand>(text);
  } catch (const json::DecodeError& error) {
    return std::string(error.what());
  }
}

async::Task<bool> send_text(std::shared_ptr<http::WebSocket> socket, std::string frame) {
  socket->stream().text(true);
  auto [error, written] = co_await socket->stream().async_write(asio::buffer(frame), kSocketAsTuple);
  (void)written;
  co_return !error;
}

class SocketLoop {
 public:
  SocketLoop(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<AgentSession> session, std::uint64_t cursor)
      : socket_(std::move(socket)), session_(std::move(session)), cursor_(cursor) {}

  // A snapshot at the cursor; the cursor moves to its last event.
  async::Task<bool> send_snapshot() {
    const Snapshot snapshot = session_->snapshot(cursor_);
    if (!snapshot.events.empty()) cursor_ = snapshot.events.back()->seq();
    co_return co_await send_text(socket_, snapshot_frame(session_->info(), snapshot));
  }

  // False once the connection should end.
  async::Task<bool> on_events(const EventBatch& batch) {
    if (batch.closed) co_return false;
    if (batch.lagged) co_return co_await send_snapshot();
    std::vector<EventRef> fresh;
    fresh.reserve(batch.events.size());
    for (const EventRef& event : batch.events) {
      if (event->seq() > cursor_) fresh.push_back(event);
    }
    if (fresh.empty()) co_return true;
    cursor_ = fresh.back()->seq();
    co_return co_await send_text(socket_, events_frame(fresh));
  }

  async::Task<bool> on_client(const ClientMessage& message) {
    if (message.ended) co_return false;
    if (!message.text) co_return true;
    std::variant<ClientCommand, std::string> decoded = decode_client(message.data);
    if (auto* reason = std::get_if<std::string>(&decoded)) co_return co_await send_text(socket_, error_frame(*reason));
    const ClientCommand& command = std::get<ClientCommand>(decoded);
    if (const auto* ping = std::get_if<client_command::Ping>(&command)) {
      co_return co_await send_text(socket_, pong_frame(ping->client_ms, agent_runtime::wall_ms()));
    }
    std::variant<std::monostate, agent_runtime::RuntimeCommand, std::string> runtime = runtime_command(command);
    if (auto* refusal = std::get_if<std::string>(&runtime))
      co_return co_await send_text(socket_, error_frame(*refusal));
    if (auto* queued = std::get_if<agent_runtime::RuntimeCommand>(&runtime)) {
      // A closed queue (the link has ended) drops the command.
      co_await session_->put(std::move(*queued));
    }
    co_return true;
  }

 private:
  std::shared_ptr<http::WebSocket> socket_;
  std::shared_ptr<AgentSession> session_;
  std::uint64_t cursor_;
};

}  // namespace

std::string snapshot_frame(const AgentSessionInfo& info, const Snapshot& snapshot) {
  return frame_text(snapshot_head(info), snapshot.events, snapshot_tail(snapshot));
}

std::string events_frame(std::span<const EventRef> events) { return frame_text(kEventsHead, events, kEventsTail); }

std::string pong_frame(double client_ms, double server_ms) {
  json::Writer writer;
  writer.begin_object();
  writer.key("type");
  writer.string("pong");
  writer.key("client_ms");
  writer.number(client_ms);
  writer.key("server_ms");
  writer.number(server_ms);
  writer.end_object();
  return writer.take();
}

std::string error_frame(std::string_view message) {
  json::Writer writer;
  writer.begin_object();
  writer.key("type");
  writer.string("error");
  writer.key("message");
  writer.string(message);
  writer.end_object();
  return writer.take();
}

std::variant<std::monostate, agent_runtime::RuntimeCommand, std::string> runtime_command(const ClientCommand& command) {
  namespace rc = agent_runtime::command;
  std::optional<agent_runtime::RuntimeCommand> runtime;
  if (const auto* send = std::get_if<client_command::SendMessage>(&command)) {
    const std::string_view text = util::trim_unicode(send->text);
    if (text.empty()) return std::monostate{};
    runtime.emplace(rc::SendMessage{std::string(text), send->message_id.value_or("client-" + util::new_uuid())});
  } else if (const auto* interrupt = std::get_if<rc::Interrupt>(&command)) {
    runtime.emplace(*interrupt);
  } else if (const auto* rewind = std::get_if<rc::Rewind>(&command)) {
    runtime.emplace(*rewind);
  } else if (const auto* permission = std::get_if<rc::ResolvePermission>(&command)) {
    runtime.emplace(*permission);
  } else {
    return std::monostate{};
  }
  // The worker closes a connection whose line is longer, and the link would send it again after
  // every reconnection.
  if (json::to_compact(*runtime).size() + 1 > agent_runtime::worker::kMaxRequestLine) {
    return std::string("command exceeds the worker's 16 MiB line limit");
  }
  return std::move(*runtime);
}

async::Task<void> serve_socket(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<AgentSession> session,
                               std::uint64_t after) {
  // Subscribed before the snapshot: an event published meanwhile comes in one or both, and the
  // cursor drops the second copy.
  auto events = std::make_shared<EventBroadcast::Receiver>(session->subscribe());
  SocketLoop loop(socket, session, after);
  if (!co_await loop.send_snapshot()) co_return;
  SocketQueue signals(co_await asio::this_coro::executor);
  signals.add_source(read_client(socket, signals.sender()));
  signals.add_source(gather_events(events, signals.sender()));
  for (;;) {
    std::optional<SocketSignal> signal = co_await signals.next();
    if (!signal) break;
    // Not a conditional expression: g++ 12 destroys the parameters of a coroutine awaited in one twice.
    bool go_on = false;
    if (auto* message = std::get_if<ClientMessage>(&*signal)) {
      go_on = co_await loop.on_client(*message);
    } else {
      go_on = co_await loop.on_events(std::get<EventBatch>(*signal));
    }
    if (!go_on) break;
  }
  signals.close();
  // The client's read ends with its connection.
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket->stream()).socket().close(ignored);
  co_await signals.stop();
}

}  // namespace zorvane::app::agent_sessions
