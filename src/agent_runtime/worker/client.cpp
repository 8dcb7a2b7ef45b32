#include "agent_runtime/worker/client.hpp"

#include "async/within.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/client/unix_connect_async.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zorvane::agent_runtime::worker {

namespace {

namespace asio = boost::asio;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// An artifact's header line.
constexpr std::size_t kMaxHeaderLine = 64 * 1024;

util::IoError stream_error(const boost::system::error_code& error) {
  return util::IoError(util::IoErrorKind::Other, error.message());
}

// Writes all of it; false when it failed. Named, not an awaited temporary (g++ 12).
async::Task<bool> write_all(WorkerClient::Socket& socket, std::string bytes) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  (void)written;
  co_return !error;
}

}  // namespace

async::Task<WorkerClient> WorkerClient::connect(std::filesystem::path socket,
                                                std::chrono::steady_clock::duration limit) {
  std::optional<Socket> stream;
  try {
    stream.emplace(
        co_await daemon_api::client::async_connect_unix(std::move(socket), std::chrono::steady_clock::now() + limit));
    daemon_api::client::require_peer_is_current_user(stream->native_handle());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to connect to session worker: ") + error.what());
  }
  co_return WorkerClient(std::move(*stream));
}

async::Task<void> WorkerClient::write_line(std::string line, std::string prefix) {
  line.push_back('\n');
  const std::optional<bool> written = co_await async::within(kWorkerIoLimit, write_all(socket_, std::move(line)));
  if (!written) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    throw util::Error(prefix + "timed out");
  }
  if (!*written) throw util::Error(prefix + "connection closed");
}

async::Task<void> WorkerClient::send(RuntimeCommand command) {
  co_await write_line(json::to_compact(command), "failed to send worker command: ");
}

async::Task<void> WorkerClient::attach(std::uint64_t after, std::optional<std::uint64_t> tail) {
  nlohmann::json request = {{"type", "attach"}, {"after", after}};
  if (tail) request["tail"] = *tail;
  co_await write_line(request.dump(), "failed to send worker command: ");
}

async::Task<std::optional<std::string>> WorkerClient::read_line(std::size_t max) {
  auto [error, length] =
      co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, max + 1), '\n', kAsTuple);
  if (error == asio::error::eof && buffer_.empty()) co_return std::nullopt;
  if (error == asio::error::not_found) {
    throw util::IoError(util::IoErrorKind::InvalidData, "line exceeds " + std::to_string(max) + " bytes");
  }
  if (error) throw stream_error(error);
  std::string line = buffer_.substr(0, length - 1);
  buffer_.erase(0, length);
  co_return line;
}

async::Task<std::optional<WorkerFrame>> WorkerClient::next_frame() {
  std::optional<std::string> line;
  try {
    line = co_await read_line(kMaxFrameLine);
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

async::Task<WorkerArtifact> WorkerClient::read_artifact(std::string artifact_id, std::uint64_t max_bytes) {
  const nlohmann::json request = {{"type", "read_artifact"}, {"artifact_id", artifact_id}};
  co_await write_line(request.dump(), "failed to read worker artifact: ");
  auto read = [this, max_bytes]() -> async::Task<WorkerArtifact> {
    std::optional<std::string> line = co_await read_line(kMaxHeaderLine);
    if (!line) throw util::IoError(util::IoErrorKind::UnexpectedEof, "worker closed the connection");
    // An error frame in place of the header carries the worker's own refusal.
    const nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains("type")) {
      const WorkerFrame frame = json::decode<WorkerFrame>(*line);
      if (const auto* error = std::get_if<frame::Error>(&frame)) throw util::Error(error->message);
      throw util::IoError(util::IoErrorKind::InvalidData, "unexpected worker frame");
    }
    WorkerArtifact artifact{json::decode<WorkerArtifactHeader>(*line), {}};
    if (artifact.header.byte_size > max_bytes) {
      throw util::Error("artifact exceeds " + std::to_string(max_bytes) + " bytes");
    }
    // What the header line's read took beyond it belongs to the bytes.
    artifact.bytes = std::move(buffer_);
    buffer_.clear();
    const std::size_t size = static_cast<std::size_t>(artifact.header.byte_size);
    if (artifact.bytes.size() > size) throw util::IoError(util::IoErrorKind::InvalidData, "artifact is too long");
    const std::size_t had = artifact.bytes.size();
    artifact.bytes.resize(size);
    auto [error, got] =
        co_await asio::async_read(socket_, asio::buffer(artifact.bytes.data() + had, size - had), kAsTuple);
    (void)got;
    if (error) throw stream_error(error);
    co_return artifact;
  };
  std::optional<WorkerArtifact> artifact;
  try {
    artifact = co_await async::within(kWorkerIoLimit, read());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to read worker artifact: ") + error.what());
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("failed to read worker artifact: ") + error.what());
  }
  if (!artifact) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    throw util::Error("failed to read worker artifact: timed out");
  }
  co_return std::move(*artifact);
}

}  // namespace zorvane::agent_runtime::worker
