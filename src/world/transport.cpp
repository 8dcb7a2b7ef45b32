/*
 * Turns a world's transport configuration into settings with defaults applied, and derives the DDS
 * values: the kind from the type text, a domain id from the listening port, and the environment
 * pairs passed to processes.
 */
#include "world/transport.hpp"

#include "ascii/ascii.hpp"
#include "util/whitespace.hpp"

namespace zorvane::world {

TransportKind transport_kind_from_type(std::string_view type) {
  const std::string_view trimmed = util::trim_unicode(type);
  // Only a trimmed text of three bytes can equal "dds", so longer texts skip the lowercase copy.
  if (trimmed.size() != 3) return TransportKind::Http;
  return ascii::to_lower(trimmed) == "dds" ? TransportKind::Dds : TransportKind::Http;
}

TransportSettings TransportSettings::from_config(const WorldConfig& config) {
  TransportSettings out;
  out.kind = transport_kind_from_type(config.transport.type.value_or("http"));
  if (config.transport.domain_base) out.domain_base = *config.transport.domain_base;
  if (config.transport.network_interface) out.network_interface = *config.transport.network_interface;
  return out;
}

std::uint16_t TransportSettings::domain_id(std::uint16_t port) const {
  // For example, port 8080 gives 8080 % 232 = 192, plus base 1 = 193.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(port % 232) + domain_base);
}

EnvList dds_env(std::uint16_t domain_id, const std::string& network_interface) {
  return {{"WORLD_DDS_DOMAIN_ID", std::to_string(domain_id)}, {"WORLD_DDS_INTERFACE", network_interface}};
}

}  // namespace zorvane::world
