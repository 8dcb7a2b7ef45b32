/*
 * Serves one page's event stream by merging four sources into one signal queue: the app event bus,
 * the file service's batch subscription, messages from the page, and a periodic heartbeat tick.
 * Each source coroutine hands over one value and waits until the serving loop has taken it, so any
 * backlog stays in its subscription. The loop turns each signal into at most one compact JSON text
 * via step_for and sends it. It stops on a closed subscription, a gone page, a failed send, or an
 * empty queue. Teardown then closes the queue, closes the page and awaits the queue's stop, in
 * that order.
 */
#include "app/realtime/stream.hpp"

#include "async/signal_queue.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

#include <utility>
#include <variant>

namespace zorvane::app::realtime {

namespace {

struct ReadyMessage {
  std::string type = "ready";
  std::uint64_t filesystem_revision = 0;
  ZORVANE_RECORD(ReadyMessage, ZORVANE_FIELD(type), ZORVANE_FIELD(filesystem_revision))
};
struct ChangeMessage {
  std::string type = "change";
  std::string event;
  ZORVANE_RECORD(ChangeMessage, ZORVANE_FIELD(type), ZORVANE_FIELD(event))
};
struct FilesMessage {
  std::string type = "files";
  workspace::ChangeBatch batch;
  ZORVANE_RECORD(FilesMessage, ZORVANE_FIELD(type), ZORVANE_FIELD(batch))
};
struct TypeOnlyMessage {
  std::string type;
  ZORVANE_RECORD(TypeOnlyMessage, ZORVANE_FIELD(type))
};

struct Heartbeat {};
using EventReceived = EventBus::Received;
using BatchReceived = async::Broadcast<workspace::ChangeBatch>::Received;
struct PageMessage {
  std::optional<http::WebSocketMessage> message;  // nothing: the page is gone
};
using StreamSignal = std::variant<Heartbeat, EventReceived, BatchReceived, PageMessage>;
using StreamQueue = async::SignalQueue<StreamSignal>;

// Takes one value at a time: while the loop is sending, the subscription keeps the backlog (and
// tells of a lag) instead of this source.
template <class Receiver>
async::Task<void> forward(Receiver receiver, StreamQueue::Sender send) {
  for (;;) {
    auto received = co_await receiver.recv();
    // Closed is tested before the value is moved away. The Closed value itself is still forwarded,
    // so the loop sees it and step_for ends the stream.
    const bool closed = received.status == decltype(received)::Status::Closed;
    co_await send.send_and_wait(std::move(received));
    if (closed) co_return;
  }
}

async::Task<void> read_page(std::shared_ptr<Page> page, StreamQueue::Sender send) {
  for (;;) {
    std::optional<http::WebSocketMessage> message = co_await page->receive();
    // The empty message is forwarded too: it is what tells the loop the page is gone.
    const bool ended = !message;
    PageMessage signal{std::move(message)};
    co_await send.send_and_wait(std::move(signal));
    if (ended) co_return;
  }
}

// What to send for a signal; nothing to send and go on; false to end.
struct Step {
  bool going = true;
  std::optional<std::string> text;
};

std::string heartbeat_message() { return json::to_compact(TypeOnlyMessage{"heartbeat"}); }

// Takes the signal by non-const reference because a file batch is moved out of it into the
// message.
Step step_for(StreamSignal& signal) {
  if (std::holds_alternative<Heartbeat>(signal)) return {true, heartbeat_message()};
  if (auto* event = std::get_if<EventReceived>(&signal)) {
    switch (event->status) {
      case EventReceived::Status::Value:
        // The event's enum name becomes the "event" text.
        return {true, json::to_compact(ChangeMessage{.event = std::string(json::enum_name(event->value))})};
      case EventReceived::Status::Lagged:
        // A lagged bus subscription yields a single "reset" change instead of the names it
        // dropped.
        return {true, json::to_compact(ChangeMessage{.event = "reset"})};
      case EventReceived::Status::Closed:
        return {false, std::nullopt};
    }
  }
  if (auto* batch = std::get_if<BatchReceived>(&signal)) {
    switch (batch->status) {
      case BatchReceived::Status::Value:
        return {true, json::to_compact(FilesMessage{.batch = std::move(batch->value)})};
      case BatchReceived::Status::Lagged:
        return {true, json::to_compact(TypeOnlyMessage{"filesystem_reset"})};
      case BatchReceived::Status::Closed:
        return {false, std::nullopt};
    }
  }
  // Text, binary and pongs from the page are ignored.
  return {std::get<PageMessage>(signal).message.has_value(), std::nullopt};
}

class WebSocketPage final : public Page {
 public:
  explicit WebSocketPage(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {}
  async::Task<bool> send(std::string text) override { co_return co_await http::send_message(*socket_, false, text); }
  async::Task<std::optional<http::WebSocketMessage>> receive() override {
    co_return co_await http::read_message(*socket_);
  }
  async::Task<void> close() override { co_await http::close_websocket(*socket_); }

 private:
  std::shared_ptr<http::WebSocket> socket_;
};

}  // namespace

std::shared_ptr<Page> websocket_page(std::shared_ptr<http::WebSocket> socket) {
  return std::make_shared<WebSocketPage>(std::move(socket));
}

async::Task<void> serve_events(std::shared_ptr<Page> page, EventBus events,
                               std::shared_ptr<const workspace::FileService> files,
                               std::chrono::steady_clock::duration heartbeat) {
  // The queue runs on this coroutine's own executor.
  StreamQueue queue(co_await asio::this_coro::executor);
  // Both subscriptions are made before revision() is read at the next step. Reading the revision
  // first would leave a window in which a batch is neither counted in it nor delivered.
  queue.add_source(forward(events.subscribe(), queue.sender()));
  queue.add_source(forward(files->subscribe(), queue.sender()));
  queue.add_source(read_page(page, queue.sender()));
  const std::uint64_t revision = files->revision();
  std::string ready = json::to_compact(ReadyMessage{.filesystem_revision = revision});
  // If "ready" cannot be sent, going stays false, the loop is skipped and teardown runs at once.
  bool going = co_await page->send(std::move(ready));
  // The first heartbeat follows "ready" at once, ahead of any change that came in meanwhile.
  if (going) going = co_await page->send(heartbeat_message());
  // The tick is added only after the immediate heartbeat, so the next one follows a full period
  // later, for example 5 s.
  queue.add_tick(Heartbeat{}, heartbeat);
  while (going) {
    std::optional<StreamSignal> signal = co_await queue.next();
    // An empty result means the queue has nothing more to give, which ends the stream like a
    // closed source.
    if (!signal) break;
    Step step = step_for(*signal);
    going = step.going;
    if (going && step.text) going = co_await page->send(std::move(*step.text));
  }
  // Teardown runs in this order whatever ended the loop. stop is awaited last, after the page is
  // closed.
  queue.close();
  co_await page->close();
  co_await queue.stop();
}

}  // namespace zorvane::app::realtime
