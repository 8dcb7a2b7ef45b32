// The catalogue watch in-process against a stand-in daemon on a real socket: runtime lists
// published after the first, after a change and after the daemon came back; runs published on a
// change and on the daemon going and coming back; a change of the daemon's run catalogue looked
// at at once and told once.

#include "app/daemon_link/catalog_watch.hpp"
#include "async/runtime.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::app::daemon_link {
namespace {

namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

// Short, so that many ticks pass in a test.
constexpr CatalogPeriods kFast{.runtimes = 20ms, .runs = 20ms, .retry = 20ms};
// Long: only the first ticks and looks asked for happen in a test.
constexpr CatalogPeriods kSlow{.runtimes = 1h, .runs = 1h, .retry = 20ms};

class CatalogWatchTest : public testing::Test {
 protected:
  CatalogWatchTest() {
    paths_.prepare();
    test::write_file(run_file_, "{}");
  }

  // A daemon listing `runtimes_` runtimes and the one run while `listed_` holds; its catalogue
  // answers a watch once `revision_` passes the watch's revision while `hold_watches_`, else closes
  // the watch's connection.
  std::unique_ptr<test::StandInDaemon> start_daemon() {
    auto daemon = std::make_unique<test::StandInDaemon>(test::StandInDaemon::Script{
        .handler = [this](const protocol::Request& request) -> std::optional<protocol::Response> {
          const std::string method(request.method());
          if (method == "hello") return test::welcome_for(request);
          if (method == "list_runtimes") {
            ++runtime_lists_;
            protocol::ListRuntimesResponse listing;
            for (int i = 0; i < runtimes_; ++i) listing.runtimes.push_back({"rt-" + std::to_string(i)});
            return protocol::Response{request.request_id, std::move(listing)};
          }
          if (method == "list_runs") {
            ++run_lists_;
            protocol::ListRunsResponse listing;
            listing.revision = 3;
            if (listed_) listing.runs.push_back({.id = "a", .run_file = run_file_.string()});
            return protocol::Response{request.request_id, std::move(listing)};
          }
          std::unique_lock lock(mutex_);
          std::uint64_t after = 0;
          if (method == "watch_run_catalog") {
            // Not held: closed, and watched again a moment later.
            if (!hold_watches_) return std::nullopt;
            after = std::get<protocol::WatchRunCatalogRequest>(request.body).after_revision;
            // Held until the revision moves or the test ends.
            changed_.wait(lock, [&] { return revision_ > after || done_; });
            if (done_) return std::nullopt;
          }
          protocol::CatalogSnapshotJson snapshot;
          snapshot.value["revision"] = revision_;
          return protocol::Response{request.request_id, std::move(snapshot)};
        }});
    daemon->listen(paths_.socket());
    return daemon;
  }

  // Lets every held watch go (closed), so that the daemon can end.
  void release_watches() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  void change_catalog() {
    {
      std::lock_guard lock(mutex_);
      ++revision_;
    }
    changed_.notify_all();
  }

  std::shared_ptr<CatalogWatch> spawn(CatalogPeriods periods) {
    auto told = [this](RunsSeen news) {
      std::lock_guard lock(mutex_);
      told_.push_back(news);
    };
    return spawn_catalog_watch(runtime_.executor(), DaemonLink{paths_, runtime_.blocking()}, events_, told, periods);
  }

  // Events of the kind heard so far.
  int heard(AppEvent kind) {
    while (auto received = heard_.try_recv()) {
      (received->value == AppEvent::RuntimeChanged ? runtime_changes_ : run_changes_) += 1;
    }
    return kind == AppEvent::RuntimeChanged ? runtime_changes_ : run_changes_;
  }

  // Lets several more lists of `lists` go by, then tells whether the count of `kind` events is
  // still `expected`.
  bool stays_at(const std::atomic<int>& lists, AppEvent kind, int expected) {
    const int seen = lists;
    if (!test::eventually([&] { return lists >= seen + 3; })) return false;
    return heard(kind) == expected;
  }

  std::vector<RunsSeen> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

  test::TempDir dir_;
  // No daemon is started here: the watch's start fails at once.
  test::ScopedEnv no_program_{"ZORVANE_BIN", (dir_.path() / "missing").string()};
  daemon_api::paths::DaemonPaths paths_ =
      daemon_api::paths::DaemonPaths::from_roots(dir_.path() / "run", dir_.path() / "state");
  std::filesystem::path run_file_ = dir_.path() / "runs/a/run.json";
  std::atomic<int> runtimes_ = 0;
  std::atomic<bool> listed_ = true;
  std::atomic<bool> hold_watches_ = false;
  std::atomic<int> runtime_lists_ = 0;
  std::atomic<int> run_lists_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t revision_ = 1;  // guarded
  bool done_ = false;           // guarded
  std::vector<RunsSeen> told_;  // guarded
  EventBus events_{kEventBusCapacity};
  EventBus::Receiver heard_ = events_.subscribe();
  int runtime_changes_ = 0;
  int run_changes_ = 0;
  async::Runtime runtime_{2, 2};
};

TEST_F(CatalogWatchTest, RuntimesArePublishedAfterTheFirstListAfterAChangeAndAfterTheDaemonCameBack) {
  std::unique_ptr<test::StandInDaemon> daemon = start_daemon();
  spawn(kFast);
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RuntimeChanged) == 1; }));
  EXPECT_TRUE(stays_at(runtime_lists_, AppEvent::RuntimeChanged, 1));  // identical lists
  runtimes_ = 2;
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RuntimeChanged) == 2; }));
  // The daemon goes and comes back with the same list: published again.
  daemon.reset();
  daemon = start_daemon();
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RuntimeChanged) == 3; }));
  EXPECT_TRUE(stays_at(runtime_lists_, AppEvent::RuntimeChanged, 3));
}

TEST_F(CatalogWatchTest, RunsArePublishedWhenTheListOrARunFileChangesAndWhenTheDaemonGoesAndComesBack) {
  std::unique_ptr<test::StandInDaemon> daemon = start_daemon();
  spawn(kFast);
  ASSERT_TRUE(stays_at(run_lists_, AppEvent::RunsChanged, 0));  // steady: the first look is no change
  test::write_file(run_file_, R"({"world": {}})");
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RunsChanged) == 1; }));
  listed_ = false;
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RunsChanged) == 2; }));
  EXPECT_TRUE(stays_at(run_lists_, AppEvent::RunsChanged, 2));
  daemon.reset();
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RunsChanged) == 3; }));
  // About time passing: many ticks against a daemon that is gone add nothing.
  std::this_thread::sleep_for(20 * kFast.runs);
  EXPECT_EQ(heard(AppEvent::RunsChanged), 3);
  daemon = start_daemon();
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RunsChanged) == 4; }));
  EXPECT_TRUE(stays_at(run_lists_, AppEvent::RunsChanged, 4));
}

TEST_F(CatalogWatchTest, ACatalogueChangeIsLookedAtAtOnceAndToldOnce) {
  hold_watches_ = true;
  std::unique_ptr<test::StandInDaemon> daemon = start_daemon();
  std::shared_ptr<CatalogWatch> watch = spawn(kSlow);
  // The first ticks' looks and the catalogue watch in place.
  ASSERT_TRUE(test::eventually([&] { return run_lists_ == 1 && told() == std::vector{RunsSeen::Began}; }));
  listed_ = false;
  change_catalog();
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RunsChanged) == 1; }));
  EXPECT_EQ(told(), (std::vector{RunsSeen::Began, RunsSeen::Changed, RunsSeen::RunFilesChanged}));
  // A route's look at runtimes that changed: one event, and none for the runs that did not.
  runtimes_ = 1;
  watch->look_now();
  ASSERT_TRUE(test::eventually([&] { return heard(AppEvent::RuntimeChanged) == 2; }));
  const int lists = run_lists_;
  watch->look_now();
  ASSERT_TRUE(test::eventually([&] { return run_lists_ > lists; }));
  EXPECT_EQ(heard(AppEvent::RuntimeChanged), 2);
  EXPECT_EQ(heard(AppEvent::RunsChanged), 1);
  // The daemon going ends the catalogue watch.
  release_watches();
  daemon.reset();
  EXPECT_TRUE(test::eventually([&] { return told().back() == RunsSeen::Ended; }));
}

}  // namespace
}  // namespace zorvane::app::daemon_link
