// What host routing remembers of runs' ports: only findings begun while a watch of the daemon's
// catalogue is in place, and nothing past the next change or the watch's failure.

#include "app/run_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zorvane::app {
namespace {

TEST(RunPorts, TheFirstLookupStartsTheWatchAndNothingIsRememberedWithoutIt) {
  RunPorts routes;
  const RunPorts::Found first = routes.find("run");
  EXPECT_TRUE(first.start_watch);
  EXPECT_FALSE(routes.find("run").start_watch);  // one start at a time
  routes.remember("run", 8123, first.generation);
  EXPECT_EQ(routes.find("run").port, std::nullopt);
}

TEST(RunPorts, OnlyAFindingBegunUnderTheCurrentWatchAndRevisionIsRemembered) {
  const struct {
    const char* what;
    // Between the lookup's start and its remember.
    void (*meanwhile)(RunPorts&);
    bool remembered;
  } cases[] = {
      {"nothing happened", [](RunPorts&) {}, true},
      {"the catalogue changed", [](RunPorts& r) { r.changed(true); }, false},
      {"the watch failed", [](RunPorts& r) { r.changed(false); }, false},
      {"the watch was set up again", [](RunPorts& r) { r.watching(); }, false},
  };
  for (const auto& c : cases) {
    RunPorts routes;
    routes.find("run");
    routes.watching();
    const RunPorts::Found found = routes.find("run");
    EXPECT_EQ(found.port, std::nullopt) << c.what;
    c.meanwhile(routes);
    routes.remember("run", 8123, found.generation);
    EXPECT_EQ(routes.find("run").port, c.remembered ? std::optional<std::uint16_t>(8123) : std::nullopt) << c.what;
  }
}

TEST(RunPorts, AChangeForgetsEveryPortAndAFailedWatchIsStartedAgainOnlyAfterItEnded) {
  RunPorts routes;
  routes.find("a");
  routes.watching();
  for (const auto& [label, port] : {std::pair{"a", 1001}, std::pair{"b", 1002}}) {
    routes.remember(label, static_cast<std::uint16_t>(port), routes.find(label).generation);
  }
  EXPECT_EQ(routes.find("b").port, std::optional<std::uint16_t>(1002));
  std::vector<std::uint16_t> forgotten = routes.changed(true);
  std::sort(forgotten.begin(), forgotten.end());
  EXPECT_EQ(forgotten, (std::vector<std::uint16_t>{1001, 1002}));
  EXPECT_EQ(routes.find("a").port, std::nullopt);

  routes.remember("a", 1001, routes.find("a").generation);
  EXPECT_EQ(routes.changed(false), std::vector<std::uint16_t>{1001});
  // The failed watch's task still pauses: no second one yet.
  EXPECT_FALSE(routes.find("a").start_watch);
  routes.ended();
  EXPECT_TRUE(routes.find("a").start_watch);
}

}  // namespace
}  // namespace zorvane::app
