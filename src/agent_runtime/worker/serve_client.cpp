#include "agent_runtime/worker/serve_client.hpp"

#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "daemon_api/socket/peer_credentials.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace zorvane::agent_runtime::worker {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Status = EventBroadcast::Received::Status;

// Frames gathered into one write when a client has fallen a little behind.
constexpr std::size_t kMaxBatchFrames = 256;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Lines from the client. Bytes land in the buffer inside fill(), so a fill that loses a race is
// never a loss: what it read is kept for the next line.
class Lines {
 public:
  explicit Lines(Socket& socket) : socket_(socket) {}

  // A complete line already buffered (its line feed and a carriage return before it dropped), or
  // at the end of input the last unterminated one.
  std::optional<std::string> take() {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (!ended_ || buffer_.empty()) return std::nullopt;
      return cut(buffer_.size(), buffer_.size());
    }
    return cut(end, end + 1);
  }

  bool ended() const { return ended_ && buffer_.empty(); }
  // Whether part of a line has arrived.
  bool begun() const { return !buffer_.empty(); }
  bool failed() const { return failed_; }

  // Reads once more into the buffer. A read error or a line over the limit counts as failed.
  async::Task<void> fill() {
    if (buffer_.size() > kMaxRequestLine) {
      failed_ = true;
      co_return;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + 8192);
    auto [error, got] =
        co_await socket_.async_read_some(asio::buffer(buffer_.data() + had, 8192), asio::as_tuple(asio::use_awaitable));
    buffer_.resize(had + got);
    if (error == asio::error::eof) {
      ended_ = true;
    } else if (error && error != asio::error::operation_aborted) {
      // A read that lost a race (the opening line's wait) is no failure.
      failed_ = true;
    }
  }

  // The next line, reading as needed; nothing at the end of input or on a failure.
  async::Task<std::optional<std::string>> next() {
    for (;;) {
      if (auto line = take()) co_return line;
      if (ended_ || failed_) co_return std::nullopt;
      co_await fill();
    }
  }

 private:
  std::string cut(std::size_t end, std::size_t next) {
    std::string line = buffer_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buffer_.erase(0, next);
    scanned_ = 0;
    return line;
  }

  Socket& socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

async::Task<bool> write_bytes(Socket& socket, std::string_view bytes) {
  auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return !error;
}

using async::sleep_until;

// A field that counts only when it is an integer of 0 or more that fits in 64 bits.
std::optional<std::uint64_t> unsigned_field(const nlohmann::json& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// How the live events to a client ended.
enum class LiveEnd { Closed, WriteFailed, Dropped };

// Completes once the client has stayed over its backlog for the grace.
async::Task<void> over_backlog(EventBroadcast::Receiver& events) {
  co_await events.wait_behind(
      [](const std::shared_ptr<const NumberedEvent>& oldest, const std::shared_ptr<const NumberedEvent>& newest) {
        return newest->stream_end() - oldest->stream_end() + oldest->frame().size() > kMaxClientBacklog;
      });
  co_await async::sleep_for(kBacklogGrace);
}

// How much of `buffers` the socket takes now, without waiting; 0 also when writing fails (the
// wait that follows meets the failure).
std::size_t write_now(Socket& socket, const std::vector<asio::const_buffer>& buffers) {
  boost::system::error_code error;
  const std::size_t written = socket.write_some(buffers, error);
  return error ? 0 : written;
}

// Drops the first `bytes` of `buffers`.
void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t bytes) {
  auto first = buffers.begin();
  while (first != buffers.end() && bytes >= first->size()) bytes -= (first++)->size();
  buffers.erase(buffers.begin(), first);
  if (!buffers.empty()) buffers.front() += bytes;
}

// Live events to the client until the broadcast closes, writing fails or the client stays over its
// backlog; a lag is made up from the log. What is ready when the client wakes goes out in one write.
async::Task<LiveEnd> send_events(Socket& socket, EventBroadcast::Receiver& events, const ClientContext& context,
                                 std::uint64_t last_sent) {
  std::vector<std::shared_ptr<const NumberedEvent>> batch;
  std::vector<asio::const_buffer> buffers;
  // Writes that cannot go out at once come back as "would block" instead of waiting.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  for (;;) {
    EventBroadcast::Received received = co_await events.recv();
    if (received.status == Status::Closed) co_return LiveEnd::Closed;
    if (received.status == Status::Lagged) {
      // Whatever the broadcast dropped is in the log; duplicates are filtered by seq.
      last_sent = co_await replay_events(socket, context.blocking, context.event_log, last_sent, std::nullopt);
      continue;
    }
    batch.clear();
    batch.push_back(std::move(received.value));
    std::size_t bytes = batch.front()->frame().size();
    events.try_recv_values(batch, [&](const std::shared_ptr<const NumberedEvent>& event) {
      if (batch.size() >= kMaxBatchFrames || bytes >= kMaxBatchBytes) return false;
      bytes += event->frame().size();
      return true;
    });
    buffers.clear();
    for (const auto& event : batch) {
      if (event->seq() <= last_sent) continue;
      last_sent = event->seq();
      buffers.emplace_back(event->frame().data(), event->frame().size());
    }
    if (buffers.empty()) continue;
    // A client that keeps up takes the whole batch at once; only the rest waits, raced against
    // the backlog.
    drop_front(buffers, write_now(socket, buffers));
    if (buffers.empty()) continue;
    const std::variant<std::tuple<boost::system::error_code, std::size_t>, std::monostate> written =
        co_await (asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable)) || over_backlog(events));
    if (written.index() == 1) co_return LiveEnd::Dropped;
    if (std::get<0>(std::get<0>(written))) co_return LiveEnd::WriteFailed;
  }
}

// Commands from the client until its input ends, fails or is not a command, or the queue closes.
async::Task<void> take_commands(Lines& lines, const ClientContext& context) {
  for (;;) {
    std::optional<std::string> line = co_await lines.next();
    if (!line) co_return;
    std::optional<RuntimeCommand> command;
    try {
      command = json::decode<RuntimeCommand>(*line);
    } catch (const json::DecodeError&) {
      co_return;
    }
    if (!co_await context.commands.send(std::move(*command))) co_return;
  }
}

async::Task<void> attach(Socket& socket, Lines& lines, EventBroadcast::Receiver& events, const ClientContext& context,
                         std::uint64_t after, std::optional<std::uint64_t> tail) {
  const std::string ready =
      json::to_compact(WorkerFrame(frame::Ready{context.session_id, context.provider, kWorkerProtocolVersion})) + "\n";
  // A client that no longer reads (one that sent a command and closed) still has its commands
  // taken: a command is never lost because the client did not wait for the events.
  if (!co_await write_bytes(socket, ready)) {
    co_await take_commands(lines, context);
    co_return;
  }
  std::optional<std::uint64_t> last_sent;
  try {
    last_sent = co_await replay_events(socket, context.blocking, context.event_log, after, tail);
  } catch (const util::Error&) {
    // The log cannot go out (the client stopped reading, or the log failed). A handler cannot
    // await, so what follows is below.
  }
  if (!last_sent) {
    // The client sees the end of the stream, and the commands it sent are still taken.
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    co_await take_commands(lines, context);
    co_return;
  }
  const std::variant<LiveEnd, std::monostate> ended =
      co_await (send_events(socket, events, context, *last_sent) || take_commands(lines, context));
  // What the cancelled read had already buffered stays in `lines`.
  if (ended.index() == 0 && std::get<0>(ended) == LiveEnd::WriteFailed) co_await take_commands(lines, context);
}

async::Task<void> send_artifact(Socket& socket, const ClientContext& context, std::string id) {
  auto resolve = [resolver = context.resolver, id] { return resolver->resolve(id); };
  std::variant<ResolvedArtifact, std::string> result;
  try {
    result = co_await async::run_blocking(context.blocking, std::move(resolve));
  } catch (const std::exception&) {
    // The resolver is foreign code: whatever escapes it ends the connection without a reply.
    co_return;
  }
  // Lines are named before they are awaited: g++ 12 destroys a temporary in an awaited call twice.
  if (auto* failure = std::get_if<std::string>(&result)) {
    const std::string line = json::to_compact(WorkerFrame(frame::Error{*failure})) + "\n";
    co_await write_bytes(socket, line);
    co_return;
  }
  const ResolvedArtifact& artifact = std::get<ResolvedArtifact>(result);
  const WorkerArtifactHeader header{artifact.media_type, artifact.bytes.size(), util::sha256_hex(artifact.bytes)};
  const std::string header_line = json::to_compact(header) + "\n";
  if (!co_await write_bytes(socket, header_line)) co_return;
  if (!co_await write_bytes(socket, artifact.bytes)) co_return;
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

async::Task<void> serve(Socket& socket, ClientContext& context) {
  if (!daemon_api::socket::peer_is_current_user(socket.native_handle())) co_return;
  EventBroadcast::Receiver events = context.broadcast.subscribe();
  Lines lines(socket);

  // The opening line: its first byte within 100 ms, else the client attaches from the start; a
  // line that has begun is read whole, so a large command is never cut into an attach.
  const auto started = std::chrono::steady_clock::now();
  const auto first_byte = started + kOpeningLineWait;
  const auto whole = started + kOpeningLineWhole;
  std::optional<std::string> opening = lines.take();
  for (;;) {
    if (opening || lines.ended() || lines.failed()) break;
    const auto deadline = lines.begun() ? whole : first_byte;
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await (lines.fill() || sleep_until(deadline));
    opening = lines.take();
  }
  // A line still unfinished at the bound is a client too slow to serve.
  if (!opening && lines.begun() && !lines.ended()) co_return;
  // A broken connection, or an opening line past the limit.
  if (!opening && lines.failed()) co_return;
  if (!opening) {
    co_await attach(socket, lines, events, context, 0, std::nullopt);
    co_return;
  }

  // Through the bounded reader: a peer's nesting must not reach the stack.
  nlohmann::json request;
  try {
    request = json::decode<nlohmann::json>(*opening);
  } catch (const json::DecodeError&) {
    co_return;
  }
  const std::string type = request.is_object() && request.contains("type") && request["type"].is_string()
                               ? request["type"].get<std::string>()
                               : std::string();
  if (type == "read_artifact") {
    const auto id = request.find("artifact_id");
    if (id == request.end() || !id->is_string()) co_return;
    co_await send_artifact(socket, context, id->get<std::string>());
    co_return;
  }
  if (type == "attach") {
    std::optional<std::uint64_t> tail = unsigned_field(request, "tail");
    if (tail) *tail = std::clamp<std::uint64_t>(*tail, 1, kMaxReplayTail);
    co_await attach(socket, lines, events, context, unsigned_field(request, "after").value_or(0), tail);
    co_return;
  }
  std::optional<RuntimeCommand> command;
  try {
    command = json::decode_value<RuntimeCommand>(request);
  } catch (const json::DecodeError&) {
    co_return;
  }
  const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
  if (!co_await context.commands.send(std::move(*command))) co_return;
  if (shutdown) co_return;
  co_await attach(socket, lines, events, context, 0, std::nullopt);
}

}  // namespace

async::Task<void> serve_client(Socket stream, ClientContext context, async::ActiveCount::Entry entry) {
  const async::ActiveCount::Entry held = std::move(entry);
  try {
    co_await serve(stream, context);
  } catch (const std::exception&) {
    // A connection's failure ends only that connection; nothing is reported.
  }
  boost::system::error_code ignored;
  stream.close(ignored);
}

}  // namespace zorvane::agent_runtime::worker
