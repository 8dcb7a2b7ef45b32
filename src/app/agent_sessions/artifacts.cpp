/*
 * Fetches an image artifact from a worker socket. One attempt connects a WorkerClient and reads
 * the bytes, turning util::Error into its text. The retry wrapper bounds each attempt with
 * async::within and repeats after timeouts or failures.
 */
#include "app/agent_sessions/artifacts.hpp"

#include "agent_runtime/worker/client.hpp"
#include "async/sleep.hpp"
#include "async/within.hpp"
#include "util/error.hpp"

#include <array>
#include <optional>
#include <utility>

namespace zorvane::app::agent_sessions {

namespace {

using ArtifactOrFailure = std::variant<LiveArtifact, std::string>;
using agent_runtime::worker::WorkerClient;

}  // namespace

bool is_served_image_type(std::string_view media_type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  for (const std::string_view type : kTypes) {
    if (media_type == type) return true;
  }
  return false;
}

async::Task<ArtifactOrFailure> read_worker_artifact(std::filesystem::path socket, std::string artifact_id) {
  try {
    WorkerClient client = co_await WorkerClient::connect(std::move(socket));
    agent_runtime::worker::WorkerArtifact artifact = co_await client.read_artifact(artifact_id, kMaxArtifactBytes);
    co_return LiveArtifact{std::move(artifact.header.media_type), std::move(artifact.bytes)};
  } catch (const util::Error& error) {
    // Only util::Error becomes text; any other exception propagates out of the task.
    co_return std::string(error.what());
  }
}

async::Task<ArtifactOrFailure> read_worker_artifact_with_retry(std::filesystem::path socket, std::string artifact_id) {
  std::string failure;
  for (unsigned attempt = 0; attempt < kArtifactAttempts; ++attempt) {
    // No pause comes before the first attempt, so five failing attempts wait through four pauses.
    if (attempt != 0) co_await async::sleep_for(kArtifactRetryPause);
    std::optional<ArtifactOrFailure> read =
        co_await async::within(kArtifactExchangeLimit, read_worker_artifact(socket, artifact_id));
    // An empty optional means within's limit ran out before the exchange finished.
    if (!read) {
      failure = "live artifact request timed out";
      continue;
    }
    if (auto* artifact = std::get_if<LiveArtifact>(&*read)) co_return std::move(*artifact);
    // Only the last failure's text is kept; earlier ones are overwritten.
    failure = std::get<std::string>(std::move(*read));
  }
  co_return failure;
}

}  // namespace zorvane::app::agent_sessions
