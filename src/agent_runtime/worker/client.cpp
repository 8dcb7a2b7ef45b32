/*
 * Implements the worker client: connecting with a peer check, writing command lines under a
 * per-write deadline, reading line-delimited frames and fetching an artifact as a header line
 * followed by its raw bytes. All reads share buffer_, so bytes read past a line stay there for the
 * next read, and the artifact reader takes whatever the header read buffered as the start of the
 * body. WorkerDeadline bounds an operation by closing the socket from a timer, which makes the
 * pending operation fail; callers then read expired() to tell a timeout from the peer closing.
 */
#include "agent_runtime/worker/client.hpp"

#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/client/unix_connect_async.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace zorvane::agent_runtime::worker {

namespace {

namespace asio = boost::asio;
// Completions come back as (error, size) tuples instead of exceptions, so each read and write
// inspects its own error code.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// What one bulk read asks of the socket at most.
constexpr std::size_t kReadChunk = 64 * 1024;

util::IoError stream_error(const boost::system::error_code& error) {
  return util::IoError(util::IoErrorKind::Other, error.message());
}

util::IoError too_long(std::size_t max) {
  return util::IoError(util::IoErrorKind::InvalidData, "line exceeds " + std::to_string(max) + " bytes");
}

// Formats a limit for messages: 67108864 gives "64 MiB", while 1000 gives "1000 bytes" and 0 gives
// "0 bytes".
std::string limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

WorkerDeadline::WorkerDeadline(asio::any_io_executor executor, WorkerClient& client,
                               std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(State{&client})), timer_(std::move(executor), limit) {
  // The handler keeps its own shared_ptr to the state, so it may run after the deadline is gone; a
  // cancelled wait arrives with an error, and a cleared client pointer stops a handler that had
  // already been queued.
  timer_.async_wait([state = state_](boost::system::error_code error) {
    // Cleared by the destructor: the client may be gone by now.
    if (error || !state->client) return;
    // Closing the socket makes the pending read or write complete with an error; the flag records
    // that the deadline caused it.
    state->expired = true;
    state->client->close();
  });
}

WorkerDeadline::~WorkerDeadline() {
  // Cleared before cancelling, because a wait that already completed has its handler queued and
  // cancel can no longer stop it.
  state_->client = nullptr;
  timer_.cancel();
}

async::Task<WorkerClient> WorkerClient::connect(std::filesystem::path socket,
                                                std::chrono::steady_clock::duration limit) {
  std::optional<Socket> stream;
  try {
    stream.emplace(
        co_await daemon_api::client::async_connect_unix(std::move(socket), std::chrono::steady_clock::now() + limit));
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to connect to session worker: ") + error.what());
  }
  co_return adopt(std::move(*stream));
}

WorkerClient WorkerClient::adopt(Socket socket) {
  try {
    daemon_api::client::require_peer_is_current_user(socket.native_handle());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to connect to session worker: ") + error.what());
  }
  return WorkerClient(std::move(socket));
}

void WorkerClient::close() {
  boost::system::error_code ignored;
  // Errors are ignored because close also runs from the deadline's timer handler, which must not
  // throw.
  socket_.close(ignored);
}

async::Task<void> WorkerClient::write_line(std::string line, std::string prefix) {
  line.push_back('\n');
  boost::system::error_code error;
  bool expired = false;
  {
    // The deadline covers this write alone and is destroyed before any throw, so its timer cannot
    // close the socket afterwards.
    const WorkerDeadline deadline(co_await asio::this_coro::executor, *this, kWorkerIoLimit);
    auto [written_error, written] = co_await asio::async_write(socket_, asio::buffer(line), kAsTuple);
    (void)written;
    error = written_error;
    expired = deadline.expired();
  }
  // Timeout is tested first: the deadline's close also fails the write, and that failure must read
  // as timed out.
  if (expired) throw util::Error(prefix + "timed out");
  if (error) throw util::Error(prefix + "connection closed");
}

async::Task<void> WorkerClient::send(RuntimeCommand command) {
  co_await write_line(json::to_compact(command), "failed to send worker command: ");
}

async::Task<void> WorkerClient::attach(std::uint64_t after, std::optional<std::uint64_t> tail) {
  // The type first, as every line of the protocol writes it.
  nlohmann::ordered_json request = {{"type", "attach"}, {"after", after}};
  if (tail) request["tail"] = *tail;
  co_await write_line(request.dump(), "failed to send worker command: ");
}

async::Task<std::optional<std::string>> WorkerClient::read_line(std::size_t max) {
  // The buffer is capped at max + 1, so a line of exactly max bytes plus its line feed fits;
  // anything longer fills the cap without a line feed and read_until reports not_found.
  auto [error, length] =
      co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, max + 1), '\n', kAsTuple);
  // End of stream with nothing buffered is a clean end; end of stream after an unfinished line
  // falls through to the stream error below.
  if (error == asio::error::eof && buffer_.empty()) co_return std::nullopt;
  if (error == asio::error::not_found) throw too_long(max);
  if (error) throw stream_error(error);
  // length counts the line feed, so length - 1 drops it; bytes after it stay in buffer_ for the
  // next call.
  std::string line = buffer_.substr(0, length - 1);
  buffer_.erase(0, length);
  co_return line;
}

async::Task<std::optional<std::string>> WorkerClient::next_line() { return read_line(kMaxFrameLine); }

async::Task<std::optional<std::string>> WorkerClient::next_lines() {
  for (;;) {
    // Searching from the end hands back every whole line at once, up to the last line feed; a
    // trailing unfinished line stays buffered.
    const std::size_t end = buffer_.rfind('\n');
    if (end != std::string::npos) {
      std::string lines = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      co_return lines;
    }
    // What is buffered is one unfinished line: never read past its limit.
    if (buffer_.size() > kMaxFrameLine) throw too_long(kMaxFrameLine);
    const std::size_t had = buffer_.size();
    // Room grows by at most one chunk and the buffer never exceeds kMaxFrameLine + 1 in total, so
    // an unfinished line reaching that size fails the check above on the next pass; with 100 bytes
    // buffered, 65536 more are asked for.
    buffer_.resize(had + std::min(kMaxFrameLine + 1 - had, kReadChunk));
    auto [error, got] =
        co_await socket_.async_read_some(asio::buffer(buffer_.data() + had, buffer_.size() - had), kAsTuple);
    // Shrinks back to what actually arrived, so the unused room never counts as data.
    buffer_.resize(had + got);
    if (error == asio::error::eof && buffer_.empty()) co_return std::nullopt;
    if (error) throw stream_error(error);
  }
}

async::Task<std::optional<WorkerFrame>> WorkerClient::next_frame() {
  std::optional<std::string> line;
  try {
    line = co_await next_line();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("invalid worker frame: ") + error.what());
  }
  if (!line) co_return std::nullopt;
  try {
    co_return json::decode<WorkerFrame>(*line);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid worker frame: ") + error.what());
  }
}

async::Task<WorkerArtifact> WorkerClient::read_artifact_answer(std::uint64_t max_bytes) {
  std::optional<std::string> line;
  try {
    line = co_await read_line(kMaxArtifactHeaderLine);
    if (!line) throw util::IoError(util::IoErrorKind::UnexpectedEof, "worker closed the connection");
  } catch (const util::IoError& error) {
    throw util::Error(std::string("live artifact header read failed: ") + error.what());
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*line);
  } catch (const nlohmann::json::exception& error) {
    // nlohmann's parse error, as the text the caller shows.
    throw util::Error(std::string("invalid live artifact header: ") + error.what());
  }
  // An error frame in place of the header carries the worker's own refusal.
  if (value.is_object() && value.contains("type") && value["type"] == "error") {
    const auto message = value.find("message");
    if (message != value.end() && message->is_string()) throw util::Error(message->get<std::string>());
    throw util::Error("live artifact is unavailable");
  }
  WorkerArtifact artifact;
  try {
    artifact.header = json::decode_value<WorkerArtifactHeader>(value);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid live artifact metadata: ") + error.what());
  }
  // A zero byte count is refused before any body read.
  if (artifact.header.byte_size == 0) throw util::Error("live artifact is empty");
  if (artifact.header.byte_size > max_bytes) {
    throw util::Error("live artifact exceeds the " + limit_text(max_bytes) + " limit");
  }
  // What the header line's read took beyond it is the start of the bytes.
  const std::size_t size = static_cast<std::size_t>(artifact.header.byte_size);
  // The header's read may already have pulled part of the body into buffer_; moving it out keeps
  // those bytes, and clear() leaves buffer_ usable after the move.
  artifact.bytes = std::move(buffer_);
  buffer_.clear();
  if (artifact.bytes.size() > size) throw util::Error("live artifact is followed by unexpected bytes");
  const std::size_t had = artifact.bytes.size();
  // The buffered prefix is kept and the read fills only the rest: with a size of 1000 and 300
  // bytes buffered, async_read reads exactly 700.
  artifact.bytes.resize(size);
  auto [body_error, got] =
      co_await asio::async_read(socket_, asio::buffer(artifact.bytes.data() + had, size - had), kAsTuple);
  (void)got;
  if (body_error) throw util::Error(std::string("live artifact body read failed: ") + stream_error(body_error).what());
  // The worker closes the connection after the bytes: anything more is not this artifact.
  std::array<char, 1> extra{};
  // After the body, a one-byte read must end the stream with nothing read; a byte here or any
  // error other than end of stream fails the artifact.
  auto [end_error, more] = co_await socket_.async_read_some(asio::buffer(extra), kAsTuple);
  if (more != 0) throw util::Error("live artifact is followed by unexpected bytes");
  if (end_error != asio::error::eof) {
    throw util::Error(std::string("live artifact body read failed: ") + stream_error(end_error).what());
  }
  // The digest is compared as text, so the header's hex must be lower-case to match.
  if (util::sha256_hex(artifact.bytes) != artifact.header.sha256) throw util::Error("live artifact digest mismatch");
  co_return artifact;
}

async::Task<WorkerArtifact> WorkerClient::read_artifact(std::string artifact_id, std::uint64_t max_bytes) {
  const nlohmann::ordered_json request = {{"type", "read_artifact"}, {"artifact_id", artifact_id}};
  co_await write_line(request.dump(), "live artifact request failed: ");
  std::optional<WorkerArtifact> artifact;
  std::optional<std::string> refused;
  bool expired = false;
  {
    // One deadline spans the header and the whole body; the request write before it had its own.
    const WorkerDeadline deadline(co_await asio::this_coro::executor, *this, kWorkerIoLimit);
    try {
      artifact.emplace(co_await read_artifact_answer(max_bytes));
    } catch (const util::Error& error) {
      refused = error.what();
    }
    expired = deadline.expired();
  }
  if (expired) throw util::Error("live artifact request timed out");
  if (refused) throw util::Error(*refused);
  co_return std::move(*artifact);
}

}  // namespace zorvane::agent_runtime::worker
