#pragma once

#include "world/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::world {

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class TransportKind { Http, Dds };

// "dds" (after trimming white space and folding ASCII case) is Dds; every other text is Http.
TransportKind transport_kind_from_type(std::string_view type);

// A world's transport with the defaults applied: kind http, domain base 1, interface "lo".
struct TransportSettings {
  TransportKind kind = TransportKind::Http;
  std::uint16_t domain_base = 1;
  std::string network_interface = "lo";

  static TransportSettings from_config(const WorldConfig& config);

  // The DDS domain of the world listening on `port`: port % 232 + base, wrapping in 16 bits, so
  // a world and the agents joining it agree without talking.
  std::uint16_t domain_id(std::uint16_t port) const;
};

// WORLD_DDS_DOMAIN_ID and WORLD_DDS_INTERFACE, in that order.
EnvList dds_env(std::uint16_t domain_id, const std::string& network_interface);

}  // namespace zorvane::world
