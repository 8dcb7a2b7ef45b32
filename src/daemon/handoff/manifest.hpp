#pragma once

// The one JSON line the old daemon sends: its runtime catalogue and every handed-over terminal.

#include "daemon/catalog/runtime_catalog.hpp"
#include "daemon/handoff/handoff_state.hpp"
#include "daemon_api/protocol/handshake.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::handoff {

inline constexpr std::uint16_t kManifestVersion = 1;
inline constexpr std::size_t kMaxHandoffTerminals = 64;
// This program's own version and daemon protocol, which a manifest's expectations must match.
inline constexpr std::string_view kOwnVersion = ZORVANE_VERSION;
inline constexpr std::uint16_t kOwnProtocol = daemon_api::protocol::kProtocolVersion;

struct HandoffManifest {
  std::uint16_t version = kManifestVersion;
  std::string source_version;
  std::uint16_t source_protocol = 0;
  std::optional<std::string> expected_version;
  std::optional<std::uint16_t> expected_protocol;
  catalog::RuntimeCatalog catalog;
  // In the order of the descriptors that follow.
  std::vector<TerminalHandoffState> terminals;

  friend bool operator==(const HandoffManifest&, const HandoffManifest&) = default;
  ZORVANE_RECORD(HandoffManifest, ZORVANE_FIELD(version), ZORVANE_FIELD(source_version), ZORVANE_FIELD(source_protocol),
                 ZORVANE_FIELD(expected_version).write_null(), ZORVANE_FIELD(expected_protocol).write_null(),
                 ZORVANE_FIELD(catalog), ZORVANE_FIELD(terminals))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// Reads a manifest line (white space may end it). Throws util::IoError (kind other) with the
// JSON error's text.
HandoffManifest parse_manifest(std::string_view line);

// Checks, in order, the manifest version, the expected protocol, the expected version and the
// terminal count against this program. Throws util::IoError (kind other):
// "unsupported daemon handoff version {}", "replacement protocol does not match",
// "replacement version does not match", "handoff terminal limit exceeded".
void validate_manifest(const HandoffManifest& manifest, std::string_view own_version = kOwnVersion,
                       std::uint16_t own_protocol = kOwnProtocol);

}  // namespace zorvane::daemon::handoff
