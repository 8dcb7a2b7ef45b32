/*
 * Tests CatalogMonitor without real file notifications. FakeWatchers keeps the handlers the
 * monitor passes to its factory, counts watch attempts per root, refuses roots that are not
 * directories, and lets the test thread deliver events through emit. MonitorTest starts a monitor
 * with chosen settle and idle times, the fake factory and the probe hooks, so a test can count
 * passes, read published snapshots and wait for the thread to end. The tests cover the first pass,
 * settling of bursts, idle passes, root syncing, shutdown, failing callbacks and watchers, and
 * which events count.
 */
#include "catalog_support.hpp"
#include "monitor_probe.hpp"
#include "run_catalog/event_filter.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zorvane::run_catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notify::Event;
using notify::EventKind;
using notify::ItemKind;
using notify::ModifyKind;
using notify::RenameKind;

// Watches nothing for real: records which roots are watched and lets the test deliver events.
class FakeWatchers : public std::enable_shared_from_this<FakeWatchers> {
 public:
  // Each monitor built through this factory replaces the stored handlers, so emit reaches only the
  // most recently started monitor.
  notify::WatcherFactory factory() {
    return [self = shared_from_this()](notify::Handlers handlers) -> std::unique_ptr<notify::Watcher> {
      std::lock_guard lock(self->mutex_);
      self->handlers_ = std::move(handlers);
      return std::make_unique<Fake>(self);
    };
  }
  // The handlers are copied under the lock and called outside it, because a handler that reaches
  // watch, unwatch or watching would otherwise block on this same non-recursive mutex.
  void emit(const Event& event) {
    notify::Handlers handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    handlers.on_event(event);
  }
  std::set<fs::path> watched() {
    std::lock_guard lock(mutex_);
    return watched_;
  }
  // operator[] inserts a zero for a root never tried, so such a root reports 0 attempts rather
  // than failing.
  int attempts(const fs::path& root) {
    std::lock_guard lock(mutex_);
    return attempts_[root];
  }

 private:
  class Fake : public notify::Watcher {
   public:
    explicit Fake(std::shared_ptr<FakeWatchers> owner) : owner_(std::move(owner)) {}
    void watch(const fs::path& root) override {
      std::lock_guard lock(owner_->mutex_);
      // The attempt is counted before the directory check, so watch calls that fail are counted
      // too.
      ++owner_->attempts_[root];
      // Throws with error code 2, the code for a missing file or folder, for any root that is no
      // longer a directory.
      if (!fs::is_directory(root)) throw notify::WatchError("No such file or directory (os error 2)", 2);
      owner_->watched_.insert(root);
    }
    void unwatch(const fs::path& root) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->watched_.erase(root);
    }
    bool watching(const fs::path& root) const override {
      std::lock_guard lock(owner_->mutex_);
      return owner_->watched_.contains(root);
    }

   private:
    std::shared_ptr<FakeWatchers> owner_;
  };

  std::mutex mutex_;
  notify::Handlers handlers_;
  std::set<fs::path> watched_;
  std::map<fs::path, int> attempts_;
};

Event event(EventKind kind, ItemKind item, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::None,
            RenameKind rename = RenameKind::None) {
  Event e;
  e.kind = kind;
  e.item = item;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "runs");
    catalog = RunCatalog::open(dir / "catalog.sqlite3");
    root = catalog->register_local_root(dir / "runs");
  }

  // The 60 s idle default is far longer than any test, so unless a test shortens it, every pass
  // comes from the first start or from an emitted event.
  CatalogMonitor start(std::chrono::milliseconds settle = 100ms, std::chrono::milliseconds idle = 60s,
                       bool failing_callback = false) {
    MonitorOptions options;
    options.settle = settle;
    options.idle = idle;
    options.watcher_factory = watchers->factory();
    options.after_pass = probe->after_pass();
    return CatalogMonitor::start(catalog, probe->callback(failing_callback), std::move(options));
  }

  void TearDown() override {
    // The thread is detached; make sure it is gone before the folders are.
    EXPECT_TRUE(probe->wait_ended());
  }

  // A folder created directly under the root always counts as relevant, so this starts a pass
  // without changing any run.
  Event changed() { return event(EventKind::Created, ItemKind::Folder, {root / "x"}); }

  zorvane::test::TempDir dir;
  std::shared_ptr<RunCatalog> catalog;
  fs::path root;
  std::shared_ptr<FakeWatchers> watchers = std::make_shared<FakeWatchers>();
  std::shared_ptr<test::MonitorProbe> probe = test::MonitorProbe::make();
};

TEST_F(MonitorTest, FirstPassAtOnceAndCallbackOnlyWhenTheRevisionMoves) {
  {
    CatalogMonitor monitor = start();
    ASSERT_TRUE(probe->wait_passes(1));
    // Starting the monitor puts a watch on every local root.
    EXPECT_EQ(watchers->watched(), std::set<fs::path>{root});
    EXPECT_TRUE(probe->published().empty());

    test::write_run(root / "a", "run-a");
    watchers->emit(event(EventKind::Created, ItemKind::File, {root / "a" / "run.json"}));
    ASSERT_TRUE(probe->wait_published(1));
    auto published = probe->published();
    ASSERT_EQ(published[0].runs.size(), 1u);
    EXPECT_EQ(published[0].runs[0].run_id, "run-a");
    // Revision 1 is the root registration in SetUp; revision 2 is the pass that indexed run-a.
    EXPECT_EQ(published[0].revision, 2u);

    // A pass that changes nothing publishes nothing.
    watchers->emit(changed());
    // Pass 3 comes from changed(), which adds no run, so the revision stays at 2 and no second
    // snapshot is published.
    ASSERT_TRUE(probe->wait_passes(3));
    EXPECT_EQ(probe->published().size(), 1u);
  }
}

TEST_F(MonitorTest, BurstOfSignalsGivesOnePassAfterItSettles) {
  // Settling takes far longer than the signals' spacing, even on a busy machine.
  CatalogMonitor monitor = start(2s);
  ASSERT_TRUE(probe->wait_passes(1));
  // Signals come every 20 ms for 1 s, far inside the 2 s settle time, so each one postpones the
  // pending pass.
  const auto burst_end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < burst_end) {
    watchers->emit(changed());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(probe->passes(), 1);  // postponed while the signals keep coming
  // The postponed pass runs about 2 s after the last signal; the 600 ms wait that follows checks
  // that no further pass comes after it.
  ASSERT_TRUE(probe->wait_passes(2));
  // Exactly one pass for the whole burst.
  EXPECT_FALSE(probe->wait([](int passes, const auto&) { return passes > 2; }, 600ms));
}

TEST_F(MonitorTest, IdlePassesWithoutSignals) {
  // With a 150 ms idle time and no events at all, reaching three passes proves that idle passes
  // repeat.
  CatalogMonitor monitor = start(100ms, 150ms);
  ASSERT_TRUE(probe->wait_passes(3));
}

TEST_F(MonitorTest, RootsChangedSyncsWatchesBeforeThePass) {
  fs::create_directories(dir / "more");
  fs::create_directories(dir / "doomed");
  const fs::path doomed = catalog->register_local_root(dir / "doomed");
  // The root stays registered while its folder is gone, so the fake watcher throws on it; starting
  // must still succeed.
  fs::remove(doomed);  // a root that cannot be watched: no error, tried again later
  CatalogMonitor monitor = start(50ms, 60s);
  ASSERT_TRUE(probe->wait_passes(1));
  EXPECT_EQ(watchers->attempts(doomed), 1);

  const fs::path more = catalog->register_local_root(dir / "more");
  test::write_run(more / "r", "r");
  // Remote roots are registered here only to check that the monitor never tries to watch them.
  catalog->replace_remote_source("connection:a", "A", true, {});
  catalog->register_remote_root("connection:a", (dir / "remote").string());
  // Watches are synced before the pass runs, so the new root's run is indexed in that same pass 2.
  monitor.roots_changed();
  ASSERT_TRUE(probe->wait_passes(2));
  EXPECT_EQ(watchers->watched(), (std::set<fs::path>{root, more}));
  // The root that could not be watched is tried again on every roots_changed.
  EXPECT_EQ(watchers->attempts(doomed), 2);
  EXPECT_EQ(watchers->attempts(dir / "remote"), 0);
  ASSERT_FALSE(probe->published().empty());
  EXPECT_EQ(probe->published().back().runs.size(), 1u);

  catalog->unregister_local_root(more);
  // After unregistering, the next sync removes the watch, leaving only the original root.
  monitor.roots_changed();
  ASSERT_TRUE(probe->wait_passes(3));
  EXPECT_EQ(watchers->watched(), std::set<fs::path>{root});
}

// The changed event starts a 2 s settle; the handle is dropped before it ends.
TEST_F(MonitorTest, DroppingTheHandleWhileSettlingEndsWithoutAPass) {
  {
    CatalogMonitor monitor = start(2s);
    ASSERT_TRUE(probe->wait_passes(1));
    watchers->emit(changed());
  }
  ASSERT_TRUE(probe->wait_ended());
  // The settle in progress is abandoned rather than finished, so only the first pass ever ran.
  EXPECT_EQ(probe->passes(), 1);
}

TEST_F(MonitorTest, ACallbackThatThrowsEndsTheMonitor) {
  CatalogMonitor monitor = start(50ms, 60s, true);
  ASSERT_TRUE(probe->wait_passes(1));
  // The new run moves the revision, so the next pass calls the callback, which throws after
  // recording.
  test::write_run(root / "a", "a");
  watchers->emit(changed());
  ASSERT_TRUE(probe->wait_ended());
  try {
    // Once the thread has ended, calls on the handle fail with a Monitor error instead of doing
    // nothing.
    monitor.roots_changed();
    FAIL() << "roots_changed should fail";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Kind::Monitor);
    EXPECT_STREQ(e.what(), "failed to start run catalog monitor: run catalog monitor stopped");
  }
}

TEST_F(MonitorTest, WatcherThatCannotStartFailsTheStart) {
  MonitorOptions options;
  // A factory that throws makes start itself throw, with the watcher's message after the standard
  // prefix.
  options.watcher_factory = [](notify::Handlers) -> std::unique_ptr<notify::Watcher> {
    throw notify::WatchError("Too many open files (os error 24)", 24);
  };
  try {
    CatalogMonitor::start(catalog, probe->callback(), std::move(options));
    FAIL() << "start should fail";
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), "failed to start run catalog monitor: Too many open files (os error 24)");
  }
}

TEST(MonitorEventFilter, OnlyEventsThatCanChangeTheIndex) {
  const fs::path run = "/r/a/run.json";
  const fs::path other = "/r/a/notes.txt";
  struct Case {
    Event event;
    bool relevant;
  };
  // Folder creation and removal, creation or removal of run.json (even if the item kind is
  // Unknown), and changes to its data or metadata count. Every rename and every rescan counts,
  // whatever the name. Other files and ModifyKind::None do not, and the name match is
  // case-sensitive.
  const Case cases[] = {
      {event(EventKind::Created, ItemKind::Folder, {"/r/a"}), true},
      {event(EventKind::Created, ItemKind::File, {run}), true},
      {event(EventKind::Created, ItemKind::Unknown, {run}), true},
      {event(EventKind::Created, ItemKind::File, {other}), false},
      {event(EventKind::Removed, ItemKind::Folder, {"/r/a"}), true},
      {event(EventKind::Removed, ItemKind::File, {run}), true},
      {event(EventKind::Removed, ItemKind::File, {other}), false},
      {event(EventKind::Modified, ItemKind::File, {run}, ModifyKind::Data), true},
      {event(EventKind::Modified, ItemKind::File, {run}, ModifyKind::Metadata), true},
      {event(EventKind::Modified, ItemKind::File, {other}, ModifyKind::Data), false},
      {event(EventKind::Modified, ItemKind::File, {run}, ModifyKind::None), false},
      {event(EventKind::Modified, ItemKind::File, {"/r/a/RUN.JSON"}, ModifyKind::Data), false},
      {event(EventKind::Renamed, ItemKind::File, {other}, ModifyKind::None, RenameKind::From), true},
      {event(EventKind::Renamed, ItemKind::File, {other, "/r/b"}, ModifyKind::None, RenameKind::Both), true},
      {event(EventKind::Rescan, ItemKind::Folder, {"/r"}), true},
  };
  for (const Case& c : cases) {
    // The kind and first path are printed so a failing case can be told apart from the others.
    EXPECT_EQ(relevant_event(c.event), c.relevant) << static_cast<int>(c.event.kind) << " " << c.event.paths.front();
  }
}

}  // namespace
}  // namespace zorvane::run_catalog
