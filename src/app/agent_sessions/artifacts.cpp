#include "app/agent_sessions/artifacts.hpp"

#include "agent_runtime/session_records.hpp"
#include "async/sleep.hpp"
#include "async/within.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/client/unix_connect_async.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>

namespace zorvane::app::agent_sessions {

namespace {

namespace asio = boost::asio;
constexpr auto kArtifactAsTuple = asio::as_tuple(asio::use_awaitable);
// The header is a short line; a peer sending more is not a worker.
constexpr std::size_t kMaxArtifactHeader = 1 << 20;
constexpr std::chrono::seconds kArtifactConnectLimit{5};

using ArtifactOrFailure = std::variant<LiveArtifact, std::string>;

std::string stream_failure(const boost::system::error_code& error) {
  return util::IoError(util::IoErrorKind::Other, error.message()).what();
}

std::string request_line(const std::string& artifact_id) {
  json::Writer writer;
  writer.begin_object();
  writer.key("artifact_id");
  writer.string(artifact_id);
  writer.key("type");
  writer.string("read_artifact");
  writer.end_object();
  std::string line = writer.take();
  line.push_back('\n');
  return line;
}

std::variant<nlohmann::json, std::string> parse_header(const std::string& line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    // nlohmann's parse error, as the text the caller shows.
    return std::string(error.what());
  }
}

std::variant<agent_runtime::WorkerArtifactHeader, std::string> read_header(const nlohmann::json& value) {
  try {
    return json::decode_value<agent_runtime::WorkerArtifactHeader>(value);
  } catch (const json::DecodeError& error) {
    return std::string(error.what());
  }
}

async::Task<std::optional<asio::local::stream_protocol::socket>> connect_worker_for_artifact(
    std::filesystem::path socket, std::string& failure) {
  try {
    auto stream = co_await daemon_api::client::async_connect_unix(
        std::move(socket), std::chrono::steady_clock::now() + kArtifactConnectLimit);
    daemon_api::client::require_peer_is_current_user(stream.native_handle());
    co_return std::move(stream);
  } catch (const util::IoError& error) {
    failure = std::string("live artifact worker connection failed: ") + error.what();
  }
  co_return std::nullopt;
}

}  // namespace

bool is_served_image_type(std::string_view media_type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  for (const std::string_view type : kTypes) {
    if (media_type == type) return true;
  }
  return false;
}

async::Task<ArtifactOrFailure> read_worker_artifact(std::filesystem::path socket, std::string artifact_id) {
  std::string failure;
  std::optional<asio::local::stream_protocol::socket> stream =
      co_await connect_worker_for_artifact(std::move(socket), failure);
  if (!stream) co_return failure;
  const std::string request = request_line(artifact_id);
  auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(request), kArtifactAsTuple);
  (void)written;
  if (write_error) co_return "live artifact request failed: " + stream_failure(write_error);

  std::string buffer;
  auto [read_error, length] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer, kMaxArtifactHeader),
                                                              '\n', kArtifactAsTuple);
  if (read_error) co_return "live artifact header read failed: " + stream_failure(read_error);
  const std::string line = buffer.substr(0, length - 1);
  buffer.erase(0, length);

  std::variant<nlohmann::json, std::string> parsed = parse_header(line);
  if (auto* reason = std::get_if<std::string>(&parsed)) co_return "invalid live artifact header: " + *reason;
  const nlohmann::json& value = std::get<nlohmann::json>(parsed);
  if (value.is_object() && value.contains("type") && value["type"] == "error") {
    const auto message = value.find("message");
    if (message != value.end() && message->is_string()) co_return message->get<std::string>();
    co_return std::string("live artifact is unavailable");
  }
  std::variant<agent_runtime::WorkerArtifactHeader, std::string> header = read_header(value);
  if (auto* reason = std::get_if<std::string>(&header)) co_return "invalid live artifact metadata: " + *reason;
  const auto& metadata = std::get<agent_runtime::WorkerArtifactHeader>(header);
  if (metadata.byte_size == 0 || metadata.byte_size > kMaxArtifactBytes) {
    co_return std::string("live artifact exceeds the 64 MiB limit");
  }

  // What the header's read took beyond its line is the start of the body.
  const std::size_t size = static_cast<std::size_t>(metadata.byte_size);
  LiveArtifact artifact{metadata.media_type, std::move(buffer)};
  if (artifact.bytes.size() > size) artifact.bytes.resize(size);
  const std::size_t had = artifact.bytes.size();
  artifact.bytes.resize(size);
  auto [body_error, got] =
      co_await asio::async_read(*stream, asio::buffer(artifact.bytes.data() + had, size - had), kArtifactAsTuple);
  (void)got;
  if (body_error) co_return "live artifact body read failed: " + stream_failure(body_error);
  if (util::sha256_hex(artifact.bytes) != metadata.sha256) co_return std::string("live artifact digest mismatch");
  co_return std::move(artifact);
}

async::Task<ArtifactOrFailure> read_worker_artifact_with_retry(std::filesystem::path socket, std::string artifact_id) {
  std::string failure;
  for (unsigned attempt = 0; attempt < kArtifactAttempts; ++attempt) {
    if (attempt != 0) co_await async::sleep_for(kArtifactRetryPause);
    std::optional<ArtifactOrFailure> read =
        co_await async::within(kArtifactExchangeLimit, read_worker_artifact(socket, artifact_id));
    if (!read) {
      failure = "live artifact request timed out";
      continue;
    }
    if (auto* artifact = std::get_if<LiveArtifact>(&*read)) co_return std::move(*artifact);
    failure = std::get<std::string>(std::move(*read));
  }
  co_return failure;
}

}  // namespace zorvane::app::agent_sessions
