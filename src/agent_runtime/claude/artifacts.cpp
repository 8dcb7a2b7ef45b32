/*
 * Turns the image blocks of a message's content into registered references and serves them back
 * later. live_image_refs walks the content array, image_reference filters and validates each block
 * (Base64, both size limits, declared type against the bytes) and builds its reference, and
 * register_artifact files the locator under a new id. resolve later copies that locator out under
 * the mutex, reads the image again from the session store by session, message uuid and content
 * index, and accepts it only if size, SHA-256 and verified type still equal the registered ones.
 * verified_image_media_type is the one type check on both paths.
 */
#include "agent_runtime/claude/artifacts.hpp"

#include "error/error.hpp"
#include "replay/json_value.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/image_size.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

#include <optional>
#include <utility>

namespace zorvane::agent_runtime::claude {

namespace {

// Recognises only the four leading signatures; each size test keeps starts_with and substr within
// the bytes, so a short or empty input yields nothing.
std::optional<std::string_view> detected_image_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// The reference of one content element, or nothing when it is no image that can be served.
std::optional<nlohmann::json> image_reference(ClaudeArtifactResolver& resolver, const std::string& message_uuid,
                                              std::uint64_t index, const nlohmann::json& element) {
  // Blocks that are not objects, or that lack a text "type" of "image" or a "source", end here
  // through the lenient member helpers.
  const std::string* type = replay::text_member(element, "type");
  const nlohmann::json* source = replay::member(element, "source");
  if (!type || *type != "image" || !source) return std::nullopt;
  const std::string* encoding = replay::text_member(*source, "type");
  const std::string* data = replay::text_member(*source, "data");
  // The length is checked first so that an oversized image is never decoded.
  if (!encoding || *encoding != "base64" || !data || data->size() > kMaxImageBase64Chars) return std::nullopt;
  // A decode failure, an empty result or more than kMaxImageBytes decoded bytes all skip the
  // block.
  std::optional<std::string> bytes = util::base64_decode(*data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) return std::nullopt;
  const std::string* declared = replay::text_member(*source, "media_type");
  if (!declared) return std::nullopt;
  try {
    // verified_image_media_type runs while the locator is built, so a type mismatch goes to the
    // catch below and nothing is registered.
    ClaudeArtifactLocator locator{.message_uuid = message_uuid,
                                  .content_index = index,
                                  .media_type = verified_image_media_type(*bytes, *declared),
                                  .byte_size = bytes->size(),
                                  .sha256 = util::sha256_hex(*bytes)};
    // A header without a readable size still gives a reference, with width and height null.
    const std::optional<util::ImageSize> size = util::read_image_size(*bytes);
    // The reference is filled from the locator before register_artifact takes it by move, because
    // the locator is moved-from afterwards.
    nlohmann::json reference{{"media_type", locator.media_type},
                             {"byte_size", locator.byte_size},
                             {"sha256", locator.sha256},
                             {"width", size ? nlohmann::json(size->width) : nlohmann::json(nullptr)},
                             {"height", size ? nlohmann::json(size->height) : nlohmann::json(nullptr)}};
    reference["artifact_id"] = resolver.register_artifact(std::move(locator));
    return reference;
  } catch (const error::Error&) {
    // Not servable: the reference is left out without an event.
    return std::nullopt;
  }
}

}  // namespace

ClaudeArtifactResolver::ClaudeArtifactResolver(claude_session::ClaudeSessionStore store) : store_(std::move(store)) {}

// The session id is read before the lock is taken, so the lock covers only the insert; a fresh id
// per call means a registration never replaces an earlier one.
std::string ClaudeArtifactResolver::register_artifact(ClaudeArtifactLocator locator) {
  locator.session_id = store_.current_session_id();
  std::string id = util::new_uuid();
  const std::lock_guard lock(mutex_);
  locators_.insert_or_assign(id, std::move(locator));
  return id;
}

// The locator is copied out under the lock and the transcript is read without it, so a slow read
// never blocks registrations or other lookups.
std::variant<worker::ResolvedArtifact, std::string> ClaudeArtifactResolver::resolve(const std::string& artifact_id) {
  ClaudeArtifactLocator locator;
  {
    const std::lock_guard lock(mutex_);
    const auto found = locators_.find(artifact_id);
    if (found == locators_.end()) return std::string("live artifact not found");
    locator = found->second;
  }
  try {
    claude_session::SessionImage image =
        store_.image_for_session_message(locator.session_id, locator.message_uuid, locator.content_index);
    // The bytes must have exactly the registered length and also stay under kMaxImageBytes.
    if (image.bytes.size() != locator.byte_size || image.bytes.size() > kMaxImageBytes) {
      return std::string("live artifact size mismatch");
    }
    if (util::sha256_hex(image.bytes) != locator.sha256) return std::string("live artifact digest mismatch");
    if (verified_image_media_type(image.bytes, image.media_type) != locator.media_type) {
      return std::string("live artifact media type mismatch");
    }
    return worker::ResolvedArtifact{std::move(locator.media_type), std::move(image.bytes)};
  } catch (const error::Error& e) {
    return std::string(e.what());
  }
}

nlohmann::json live_image_refs(ClaudeArtifactResolver& resolver, const std::string& message_uuid,
                               const nlohmann::json& content) {
  nlohmann::json references = nlohmann::json::array();
  if (!content.is_array()) return references;
  // The index counts every element, images or not, so it matches content_index in the store: for
  // content [text, image], the image gets index 1.
  for (std::uint64_t index = 0; index < content.size(); ++index) {
    if (std::optional<nlohmann::json> reference = image_reference(resolver, message_uuid, index, content[index])) {
      references.push_back(std::move(*reference));
    }
  }
  return references;
}

std::string verified_image_media_type(std::string_view bytes, std::string_view declared) {
  const std::optional<std::string_view> detected = detected_image_type(bytes);
  if (!detected) throw util::Error("unsupported live artifact image format");
  // Only this one alias is normalised, so a declared "image/jpg" on JPEG bytes returns
  // "image/jpeg".
  if (declared == "image/jpg") declared = "image/jpeg";
  if (declared != *detected) throw util::Error("live artifact media type does not match its contents");
  return std::string(*detected);
}

}  // namespace zorvane::agent_runtime::claude
