/*
 * Decodes the old daemon's manifest line and checks it against this program. Both JSON decode
 * errors and each rejection become util::IoError of kind Other, so callers catch a single error
 * type.
 */
#include "daemon/handoff/manifest.hpp"

#include "util/error.hpp"

namespace zorvane::daemon::handoff {

namespace {

[[noreturn]] void fail(const std::string& message) { throw util::IoError(util::IoErrorKind::Other, message); }

}  // namespace

HandoffManifest parse_manifest(std::string_view line) {
  try {
    return json::decode<HandoffManifest>(line);
  } catch (const json::DecodeError& error) {
    fail(error.what());
  }
}

void validate_manifest(const HandoffManifest& manifest, std::string_view own_version, std::uint16_t own_protocol) {
  if (manifest.version != kManifestVersion) {
    fail("unsupported daemon handoff version " + std::to_string(manifest.version));
  }
  // An absent expectation accepts any protocol; only a present value must equal own_protocol, and
  // the same rule holds for the version below.
  if (manifest.expected_protocol && *manifest.expected_protocol != own_protocol) {
    fail("replacement protocol does not match");
  }
  if (manifest.expected_version && *manifest.expected_version != own_version) {
    fail("replacement version does not match");
  }
  if (manifest.terminals.size() > kMaxHandoffTerminals) fail("handoff terminal limit exceeded");
}

}  // namespace zorvane::daemon::handoff
