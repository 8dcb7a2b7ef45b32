// What host routing remembers of runs: only findings begun while a watch of the daemon's
// catalogue is in place, nothing past the next change, a changed run file or the watch's failure,
// and the port a run moved away from.

#include "app/run_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zorvane::app {
namespace {

using daemon_link::RunsSeen;

RunRoutes::Run run_at(std::optional<std::uint16_t> port) { return {.run_file = "/w/run.json", .port = port}; }

std::optional<std::uint16_t> port_of(const RunRoutes& routes, const std::string& label) {
  const RunRoutes::Found found = routes.find(label);
  return found.run ? found.run->port : std::nullopt;
}

TEST(RunRoutes, NothingIsRememberedBeforeTheWatchBegins) {
  RunRoutes routes;
  routes.remember("run", run_at(8123), routes.find("run").generation);
  EXPECT_FALSE(routes.find("run").run);
}

TEST(RunRoutes, OnlyAFindingBegunUnderTheCurrentWatchAndRevisionIsRemembered) {
  const struct {
    const char* what;
    // Between the lookup's start and its remember.
    RunsSeen meanwhile;
    bool remembered;
  } cases[] = {
      {"the catalogue changed", RunsSeen::Changed, false},
      {"a run file changed", RunsSeen::RunFilesChanged, false},
      {"the watch failed", RunsSeen::Ended, false},
      {"the watch was set up again", RunsSeen::Began, false},
  };
  for (const auto& c : cases) {
    RunRoutes routes;
    routes.seen(RunsSeen::Began);
    const RunRoutes::Found found = routes.find("run");
    EXPECT_FALSE(found.run) << c.what;
    routes.seen(c.meanwhile);
    routes.remember("run", run_at(8123), found.generation);
    EXPECT_EQ(port_of(routes, "run"), c.remembered ? std::optional<std::uint16_t>(8123) : std::nullopt) << c.what;
  }
  RunRoutes routes;
  routes.seen(RunsSeen::Began);
  routes.remember("run", run_at(8123), routes.find("run").generation);
  EXPECT_EQ(port_of(routes, "run"), std::optional<std::uint16_t>(8123)) << "nothing happened";
}

TEST(RunRoutes, EveryChangeForgetsEveryRunAndAMovedPortIsHandedBack) {
  RunRoutes routes;
  routes.seen(RunsSeen::Began);
  for (const auto& [label, port] : {std::pair{"a", 1001}, std::pair{"b", 1002}}) {
    routes.remember(label, run_at(static_cast<std::uint16_t>(port)), routes.find(label).generation);
  }
  // The run file now names another port, then none: the one before is handed back once.
  EXPECT_EQ(routes.remember("b", run_at(1003), routes.find("b").generation), std::optional<std::uint16_t>(1002));
  EXPECT_EQ(routes.remember("b", run_at(1003), routes.find("b").generation), std::nullopt);
  EXPECT_EQ(routes.remember("b", run_at(std::nullopt), routes.find("b").generation),
            std::optional<std::uint16_t>(1003));
  routes.remember("b", run_at(1002), routes.find("b").generation);
  for (const RunsSeen news : {RunsSeen::Changed, RunsSeen::RunFilesChanged, RunsSeen::Ended}) {
    std::vector<std::uint16_t> forgotten = routes.seen(news);
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(forgotten, (std::vector<std::uint16_t>{1001, 1002}));
    EXPECT_FALSE(routes.find("a").run);
    routes.seen(RunsSeen::Began);
    for (const auto& [label, port] : {std::pair{"a", 1001}, std::pair{"b", 1002}}) {
      routes.remember(label, run_at(static_cast<std::uint16_t>(port)), routes.find(label).generation);
    }
  }
}

}  // namespace
}  // namespace zorvane::app
