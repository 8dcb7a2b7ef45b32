/*
 * Serialises command outputs through the JSON codec and works out the bounds used when answering
 * artifact reads and session-page requests. Each request is clamped to its constant limit.
 */
#include "control_plane/output.hpp"

#include "util/base64.hpp"

#include <algorithm>
#include <limits>

namespace zorvane::control_plane {

std::string encode_output(const ControlOutput& output) { return json::to_compact(output); }

ControlOutput decode_output(std::string_view text) { return json::decode<ControlOutput>(text); }

std::uint32_t artifact_read_size(std::uint32_t max_bytes) {
  return std::clamp<std::uint32_t>(max_bytes, 1, kMaxArtifactChunk);
}

ArtifactChunk make_artifact_chunk(std::uint64_t offset, std::string_view bytes, std::uint64_t file_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = bytes.size();
  // Saturates instead of wrapping, so a chunk that ends at the top of the range still reports eof.
  const std::uint64_t next = offset > kMax - n ? kMax : offset + n;
  return ArtifactChunk{util::base64_encode(bytes), next, next >= file_size};
}

SessionPageWindow session_page_window(std::size_t total, std::uint32_t offset, std::uint32_t limit) {
  const std::size_t page = std::clamp<std::uint32_t>(limit, 1, kMaxSessionPage);
  const std::size_t start = std::min<std::size_t>(offset, total);
  const std::size_t end = std::min(total, start + page);
  constexpr std::size_t kCap = std::numeric_limits<std::uint32_t>::max();
  // Example: total 10, offset 4 and limit 0 give page 1, window [4,5), next offset 5 and eof
  // false. next_offset is capped to the uint32 range.
  return SessionPageWindow{start, end, static_cast<std::uint32_t>(std::min(end, kCap)), start + page >= total};
}

}  // namespace zorvane::control_plane
