#pragma once

// Images of Claude's tool results as live artifacts. The bytes never enter the event log: each
// image is registered under a fresh id and published as a small reference; a client asks the
// worker for the id and the bytes are read again from Claude's transcript and checked against the
// reference (size, digest and type) on every request.

#include "agent_runtime/claude_session/session_store.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::agent_runtime::claude {

using claude_session::kMaxImageBase64Chars;
using claude_session::kMaxImageBytes;

// Where a registered image is found again, and what it was when registered.
struct ClaudeArtifactLocator {
  // The provider session current at registration.
  std::string session_id;
  // "uuid" of the output line that carried the image.
  std::string message_uuid;
  // Index of the image block in that message's content array, counting every block.
  std::uint64_t content_index = 0;
  // "image/png", "image/jpeg", "image/gif" or "image/webp".
  std::string media_type;
  std::uint64_t byte_size = 0;
  // Lower-case hexadecimal SHA-256 of the decoded bytes.
  std::string sha256;
  bool operator==(const ClaudeArtifactLocator&) const = default;
};

// The session's image registry and its transcript store. One per session worker, shared by the
// session loop (which registers) and the worker's connections (which resolve, on the blocking
// pool). The lock guards only the map, and is held only for one lookup or insert; the store is
// constant after construction and is the runtime's way to the transcript store.
class ClaudeArtifactResolver final : public worker::ArtifactResolver {
 public:
  explicit ClaudeArtifactResolver(claude_session::ClaudeSessionStore store);

  const claude_session::ClaudeSessionStore& store() const { return store_; }

  // Stores the locator under a fresh lower-case hyphenated UUID v4 and returns that id; the
  // locator's session id is replaced by the store's current one, read before the lock is taken.
  // Throws util::Error with current_session_id's text.
  std::string register_artifact(ClaudeArtifactLocator locator);

  // The media type and bytes of a registered image, read again from the transcript outside the
  // lock. Errors, as text: "live artifact not found", the store's texts unchanged, "live artifact
  // size mismatch", "live artifact digest mismatch", verified_image_media_type's texts, "live
  // artifact media type mismatch".
  std::variant<worker::ResolvedArtifact, std::string> resolve(const std::string& artifact_id) override;

 private:
  const claude_session::ClaudeSessionStore store_;
  std::mutex mutex_;
  std::map<std::string, ClaudeArtifactLocator, std::less<>> locators_;  // guarded by mutex_
};

// The references of the images in a message's content array, each registered with `resolver`:
// {"artifact_id", "media_type", "byte_size", "sha256", "width", "height"}, width and height null
// when the header gives no size. An element that is not a valid Base64 image of 1 byte to 64 MiB
// whose bytes match its declared type is skipped, as is one that cannot be registered. An empty
// array when `content` is not an array. Callers register nothing for a line without a "uuid".
nlohmann::json live_image_refs(ClaudeArtifactResolver& resolver, const std::string& message_uuid,
                               const nlohmann::json& content);

// The type the magic bytes show (PNG, JPEG, GIF, WebP) when it is the declared one ("image/jpg"
// counting as "image/jpeg"). Throws util::Error: "unsupported live artifact image format", "live
// artifact media type does not match its contents".
std::string verified_image_media_type(std::string_view bytes, std::string_view declared);

}  // namespace zorvane::agent_runtime::claude
