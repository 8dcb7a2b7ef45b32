// The run-change poller in-process against a stand-in daemon on a real socket: the daemon going
// and coming back, a poller started while it is down, and the pace of its connections whatever
// the daemon does wrong.

#include "app/runs/run_watcher.hpp"
#include "async/runtime.hpp"
#include "test_support/eventually.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::app::runs {
namespace {

namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short, so that many ticks pass in a test; the real period is checked below.
constexpr auto kFastPeriod = 20ms;

class RunWatcherTest : public testing::Test {
 protected:
  RunWatcherTest() {
    paths_.prepare();
    test::write_file(dir_.path() / "runs/a/run.json", "{}");
  }

  // A daemon holding one run, counting the lists it hands out.
  std::unique_ptr<test::StandInDaemon> start_daemon() {
    auto daemon = std::make_unique<test::StandInDaemon>(test::StandInDaemon::Script{
        .handler = [this](const protocol::Request& request) -> std::optional<protocol::Response> {
          if (request.method() == "hello") return test::welcome_for(request);
          ++lists_;
          protocol::ListRunsResponse listing;
          listing.revision = 3;
          listing.runs.push_back({.id = "a", .run_file = (dir_.path() / "runs/a/run.json").string()});
          return protocol::Response{request.request_id, std::move(listing)};
        }});
    daemon->listen(paths_.socket());
    return daemon;
  }

  // "runs.changed" events heard so far.
  int changes() {
    while (auto received = heard_.try_recv()) changes_ += received->value == AppEvent::RunsChanged ? 1 : 0;
    return changes_;
  }

  // Lets several more lists go by, then tells whether the count of events is still `expected`.
  bool stays_at(int expected) {
    const int seen = lists_;
    if (!test::eventually([&] { return lists_ >= seen + 3; })) return false;
    return changes() == expected;
  }

  test::TempDir dir_;
  daemon_api::paths::DaemonPaths paths_ =
      daemon_api::paths::DaemonPaths::from_roots(dir_.path() / "run", dir_.path() / "state");
  std::atomic<int> lists_ = 0;
  EventBus events_{kEventBusCapacity};
  EventBus::Receiver heard_ = events_.subscribe();
  int changes_ = 0;
  async::Runtime runtime_{2, 2};
};

TEST_F(RunWatcherTest, TheDaemonStoppingSendsOneEventAndItsReturnOneMore) {
  std::unique_ptr<test::StandInDaemon> daemon = start_daemon();
  spawn_watcher(runtime_.executor(), runtime_.blocking(), paths_, events_, kFastPeriod);
  ASSERT_TRUE(stays_at(0));  // steady: the first list is no change
  daemon.reset();
  ASSERT_TRUE(test::eventually([&] { return changes() == 1; }));
  // About time passing: many ticks against a daemon that is gone add nothing.
  std::this_thread::sleep_for(20 * kFastPeriod);
  EXPECT_EQ(changes(), 1);
  daemon = start_daemon();
  ASSERT_TRUE(test::eventually([&] { return changes() == 2; }));
  EXPECT_TRUE(stays_at(2));
}

TEST_F(RunWatcherTest, APollerStartedWhileTheDaemonIsDownIsSilentUntilItComes) {
  spawn_watcher(runtime_.executor(), runtime_.blocking(), paths_, events_, kFastPeriod);
  // About time passing: ticks with no daemon are no change from the first.
  std::this_thread::sleep_for(20 * kFastPeriod);
  EXPECT_EQ(changes(), 0);
  std::unique_ptr<test::StandInDaemon> daemon = start_daemon();
  ASSERT_TRUE(test::eventually([&] { return changes() == 1; }));
  EXPECT_TRUE(stays_at(1));
}

// When each connection began, for a daemon that misbehaves in one way.
struct Misbehaving {
  std::string name;
  std::mutex mutex;
  std::vector<Clock::time_point> connections;
  std::unique_ptr<test::StandInDaemon> daemon;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
};

TEST(RunWatcherPace, AtMostOneConnectionASecondWhetherTheDaemonRefusesClosesAfterHelloOrNeverAnswers) {
  test::TempDir dir;
  async::Runtime runtime{2, 2};
  EventBus events(kEventBusCapacity);
  std::atomic<bool> released = false;
  enum class Fault { Refuses, ClosesAfterHello, NeverAnswers };
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"refuses", Fault::Refuses}, {"closes", Fault::ClosesAfterHello}, {"silent", Fault::NeverAnswers}};
  std::vector<std::unique_ptr<Misbehaving>> daemons;
  for (const auto& [name, fault] : faults) {
    auto seen = std::make_unique<Misbehaving>();
    seen->name = name;
    auto handler = [&released, seen = seen.get(),
                    fault](const protocol::Request& request) -> std::optional<protocol::Response> {
      if (request.method() == "hello") {
        {
          std::lock_guard lock(seen->mutex);
          seen->connections.push_back(Clock::now());
        }
        if (fault == Fault::Refuses) {
          return protocol::Response::error(request.request_id, "version_mismatch", "this client is too old");
        }
        return test::welcome_for(request);
      }
      if (fault == Fault::ClosesAfterHello) return std::nullopt;
      // Never answers: holds the request until the test ends.
      while (!released) std::this_thread::sleep_for(10ms);
      return std::nullopt;
    };
    seen->daemon = std::make_unique<test::StandInDaemon>(test::StandInDaemon::Script{.handler = handler});
    const auto paths =
        daemon_api::paths::DaemonPaths::from_roots(dir.path() / name / "run", dir.path() / name / "state");
    paths.prepare();
    seen->daemon->listen(paths.socket());
    spawn_watcher(runtime.executor(), runtime.blocking(), paths, events);
    daemons.push_back(std::move(seen));
  }
  // The silent daemon is given up on after the answer limit and asked again: no stall.
  Misbehaving& silent = *daemons.back();
  EXPECT_TRUE(test::eventually([&] { return silent.count() >= 2; }, 30s));
  released = true;
  for (const std::unique_ptr<Misbehaving>& seen : daemons) {
    SCOPED_TRACE(seen->name);
    std::lock_guard lock(seen->mutex);
    EXPECT_GE(seen->connections.size(), 2u);
    for (std::size_t i = 1; i < seen->connections.size(); ++i) {
      // The timer may fire a hair early; a spinning poller would connect again at once.
      EXPECT_GE(seen->connections[i] - seen->connections[i - 1], 950ms) << "connection " << i;
    }
  }
  // The silent one waited out its answer limit before the next tick's second.
  std::lock_guard lock(silent.mutex);
  ASSERT_GE(silent.connections.size(), 2u);
  EXPECT_GE(silent.connections[1] - silent.connections[0], 5s);
}

}  // namespace
}  // namespace zorvane::app::runs
