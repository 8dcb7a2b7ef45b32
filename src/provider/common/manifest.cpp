/*
 * Reads and writes the agent manifest JSON file that records a provider's session id.
 * manifest_text is the shared reader, so a missing file, an unreadable file and a file that is not
 * UTF-8 all look like no manifest. read_session_id decodes and trims the id.
 * read_or_create_session_id falls back to a new UUID, which write_session_id stores after merging
 * it with whatever manifest could be decoded.
 */
#include "provider/common/manifest.hpp"

#include "json/codec.hpp"
#include "provider/common/files.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <nlohmann/json.hpp>

namespace zorvane::provider {

namespace {

// Only util::IoError is turned into nothing; any other exception from the read propagates.
std::optional<std::string> manifest_text(const AgentContext& context) {
  try {
    std::string text = util::read_file(context.paths.manifest_file);
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (const util::IoError&) {
    return std::nullopt;
  }
}

}  // namespace

AgentManifest AgentManifest::for_context(const AgentContext& context, const std::string& session_id) {
  AgentManifest manifest;
  manifest.model = context.settings.model;
  manifest.session_id = session_id;
  return manifest;
}

std::optional<std::string> read_session_id(const AgentContext& context) {
  const auto text = manifest_text(context);
  if (!text) return std::nullopt;
  AgentManifest manifest;
  try {
    // A manifest that exists but does not decode is an error here, while write_session_id replaces
    // one.
    manifest = json::decode<AgentManifest>(*text);
  } catch (const json::DecodeError& error) {
    throw vocabulary::ProviderError::invalid_config("failed to parse agent manifest " +
                                                    context.paths.manifest_file.string() + ": " + error.what());
  }
  // Trimming makes an id of only whitespace count as absent, so read_or_create_session_id would
  // then make a new one.
  const std::string_view id = util::trim_unicode(manifest.session_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string read_required_session_id(const AgentContext& context) {
  if (auto id = read_session_id(context)) return *id;
  throw vocabulary::ProviderError::invalid_config("agent manifest " + context.paths.manifest_file.string() +
                                                  " has no session_id");
}

void write_session_id(const AgentContext& context, const std::string& provider_name, const std::string& session_id) {
  if (util::is_blank(session_id)) throw vocabulary::ProviderError::invalid_config("session_id is required");
  AgentManifest manifest = AgentManifest::for_context(context, session_id);
  if (const auto text = manifest_text(context)) {
    try {
      // A decoded manifest replaces the fresh one whole, so its model survives unless it is blank.
      manifest = json::decode<AgentManifest>(*text);
    } catch (const json::DecodeError&) {
      // A manifest that cannot be read is replaced by a fresh one.
    }
  }
  // These fields are forced on every write, overriding whatever the decoded manifest held.
  manifest.schema_version = 1;
  manifest.provider = provider_name;
  if (util::is_blank(manifest.model)) manifest.model = context.settings.model;
  manifest.session_id = session_id;
  manifest.workspace = "workspace";
  manifest.session = "session";
  nlohmann::json value;
  try {
    // write_json_file takes a nlohmann value, so the record's compact encoding is parsed back into
    // one.
    value = nlohmann::json::parse(json::to_compact(manifest));
  } catch (const std::exception& error) {
    // The encoder or nlohmann (foreign code) refusing text that is not UTF-8.
    throw vocabulary::ProviderError::invalid_config(error.what());
  }
  write_json_file(context.paths.manifest_file, value, std::nullopt);
}

std::string read_or_create_session_id(const AgentContext& context, const std::string& provider_name) {
  if (auto id = read_session_id(context)) return *id;
  const std::string id = util::new_uuid();
  // Written before returning, so the next read returns this same id.
  write_session_id(context, provider_name, id);
  return id;
}

}  // namespace zorvane::provider
