/*
 * Reads a catalogue snapshot's revision without decoding the rest of its JSON.
 */
#include "daemon_api/protocol/run_requests.hpp"

namespace zorvane::daemon_api::protocol {

std::optional<std::uint64_t> CatalogSnapshotJson::revision() const {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("revision");
  // A negative or fractional revision counts as absent.
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace zorvane::daemon_api::protocol
