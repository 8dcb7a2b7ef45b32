#pragma once

// Reading a live artifact (an image a session's worker keeps) from the worker's socket, for the
// browser, through the worker client (agent_runtime/worker/client.hpp). The worker must run as
// this user.

#include "async/asio.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::app::agent_sessions {

inline constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::seconds kArtifactExchangeLimit{10};
inline constexpr unsigned kArtifactAttempts = 5;
inline constexpr std::chrono::milliseconds kArtifactRetryPause{25};

struct LiveArtifact {
  std::string media_type;
  std::string bytes;
};

// The media types served: PNG, JPEG, GIF and WebP.
bool is_served_image_type(std::string_view media_type);

// One exchange through the worker client (WorkerClient::read_artifact, which checks the size,
// the digest and that nothing follows the bytes), or its failure's text: the client's connect and
// read_artifact texts. Bounded by the client's limits (5 s to connect, 5 s to read).
async::Task<std::variant<LiveArtifact, std::string>> read_worker_artifact(std::filesystem::path socket,
                                                                          std::string artifact_id);

// Up to five exchanges of 10 s each ("live artifact request timed out"), 25 ms apart; the last
// failure's text when none succeeded.
async::Task<std::variant<LiveArtifact, std::string>> read_worker_artifact_with_retry(std::filesystem::path socket,
                                                                                     std::string artifact_id);

}  // namespace zorvane::app::agent_sessions
