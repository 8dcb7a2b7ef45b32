#pragma once

// Reading a live artifact (an image a session's worker keeps) from the worker's socket, for the
// browser: one line asking for it, a header line, exactly the header's byte count, checked
// against the header's SHA-256. The worker must run as this user.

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

// One exchange, or its failure's text ("live artifact worker connection failed: {}", "live
// artifact request failed: {}", "live artifact header read failed: {}", "invalid live artifact
// header: {}", the worker's own message or "live artifact is unavailable", "invalid live artifact
// metadata: {}", "live artifact exceeds the 64 MiB limit" (0 bytes too), "live artifact body read
// failed: {}", "live artifact digest mismatch"). Not bounded in time by itself.
async::Task<std::variant<LiveArtifact, std::string>> read_worker_artifact(std::filesystem::path socket,
                                                                          std::string artifact_id);

// Up to five exchanges of 10 s each ("live artifact request timed out"), 25 ms apart; the last
// failure's text when none succeeded.
async::Task<std::variant<LiveArtifact, std::string>> read_worker_artifact_with_retry(std::filesystem::path socket,
                                                                                     std::string artifact_id);

}  // namespace zorvane::app::agent_sessions
