/*
 * Tests the choice of transport kind from a config's type text, the settings drawn from an empty
 * or DDS config, and the DDS domain id derived from a world's port and a domain base.
 */
#include "world/transport.hpp"

#include <gtest/gtest.h>

namespace zorvane::world {
namespace {

TEST(Transport, KindsAndDefaults) {
  // The type is trimmed and compared without case; empty and unknown types fall back to Http.
  EXPECT_EQ(transport_kind_from_type(" DDS "), TransportKind::Dds);
  EXPECT_EQ(transport_kind_from_type("Http"), TransportKind::Http);
  EXPECT_EQ(transport_kind_from_type(""), TransportKind::Http);
  EXPECT_EQ(transport_kind_from_type("udp"), TransportKind::Http);
  const TransportSettings defaults = TransportSettings::from_config(WorldConfig{});
  EXPECT_EQ(defaults.kind, TransportKind::Http);
  EXPECT_EQ(defaults.domain_base, 1);
  EXPECT_EQ(defaults.network_interface, "lo");
  WorldConfig config;
  config.transport = {"dds", 0, " eth0"};
  const TransportSettings dds = TransportSettings::from_config(config);
  EXPECT_EQ(dds.domain_base, 0);
  // The interface is kept as written, spaces included, unlike the type.
  EXPECT_EQ(dds.network_interface, " eth0");
}

TEST(Transport, DomainIdsWrapInSixteenBits) {
  const std::tuple<std::uint16_t, std::uint16_t, std::uint16_t> cases[] = {
      {8080, 1, 193}, {4400, 1, 225}, {232, 1, 1}, {8080, 0, 192}, {65535, 65535, 110}, {0, 1, 1}, {232, 0, 0},
  };
  for (const auto& [port, base, id] : cases) {
    TransportSettings settings;
    settings.domain_base = base;
    EXPECT_EQ(settings.domain_id(port), id) << port << " " << base;
  }
  // dds_env yields the domain id and the interface as two variables, in that order.
  EXPECT_EQ(dds_env(193, "eth0"), (EnvList{{"WORLD_DDS_DOMAIN_ID", "193"}, {"WORLD_DDS_INTERFACE", "eth0"}}));
}

}  // namespace
}  // namespace zorvane::world
