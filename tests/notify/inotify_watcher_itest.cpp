/*
 * Integration tests that drive a real inotify-backed watcher over temporary directory trees and
 * check the events it delivers. Collector hands make_inotify_watcher a pair of handlers that store
 * events and error messages under one mutex and wake waiters through a condition variable. Tests
 * then wait on it with predicates, often built by names. Each test calls watch first and only then
 * changes the disk, so events arrive asynchronously from the kernel and every check is a bounded
 * wait rather than an exact sequence.
 */
#include "notify/watcher.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zorvane::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what a real watcher delivers and lets the test wait for a condition over it.
class Collector {
 public:
  // The first handler receives events and the second receives WatchError. Both may run on the
  // watcher's own thread, so each one appends under mutex_ and then notifies, which makes a
  // blocked wait_for re-check its predicate.
  Handlers handlers() {
    return {[this](const Event& e) {
              std::lock_guard lock(mutex_);
              events_.push_back(e);
              changed_.notify_all();
            },
            [this](const WatchError& e) {
              std::lock_guard lock(mutex_);
              errors_.emplace_back(e.what());
              changed_.notify_all();
            }};
  }

  // Waits (up to a generous deadline) for an event that matches.
  bool wait_for(const std::function<bool(const Event&)>& match) {
    std::unique_lock lock(mutex_);
    // The predicate scans every event collected so far, not only new ones, so an event that
    // arrived before the call still satisfies the wait. The call returns false after 10 seconds
    // without a match.
    return changed_.wait_for(lock, 10s, [&] {
      for (const Event& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }

  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    // Returns all collected events and leaves the list empty, so later waits and checks see only
    // what arrives afterwards.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
};

// Builds a matcher for wait_for: an event matches when its kind equals kind and path appears
// anywhere in its paths, whatever else it holds. The lambda captures by value so it outlives the
// arguments.
auto names(EventKind kind, const fs::path& path) {
  return [=](const Event& e) {
    return e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end();
  };
}

TEST(InotifyWatcher, ReportsChangesAnywhereInTheTree) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  Collector collector;
  auto watcher = make_inotify_watcher(collector.handlers());
  watcher->watch(root);
  EXPECT_TRUE(watcher->watching(root));

  test::write_file(root / "a" / "file.txt", "one");
  // Writing a new file is expected to yield a Created event and also a separate Modified event
  // with ModifyKind::Data naming exactly that one path.
  ASSERT_TRUE(collector.wait_for(names(EventKind::Created, root / "a" / "file.txt")));
  ASSERT_TRUE(collector.wait_for([&](const Event& e) {
    return e.kind == EventKind::Modified && e.modify == ModifyKind::Data &&
           e.paths == std::vector<fs::path>{root / "a" / "file.txt"};
  }));

  fs::rename(root / "a" / "file.txt", root / "a" / "renamed.txt");
  // A rename within one watched folder is expected as a single Renamed event with
  // RenameKind::Both, carrying the old path first and the new path second.
  ASSERT_TRUE(collector.wait_for([&](const Event& e) {
    return e.kind == EventKind::Renamed && e.rename == RenameKind::Both &&
           e.paths == std::vector<fs::path>{root / "a" / "file.txt", root / "a" / "renamed.txt"};
  }));
  fs::remove(root / "a" / "renamed.txt");
  ASSERT_TRUE(collector.wait_for(names(EventKind::Removed, root / "a" / "renamed.txt")));
}

TEST(InotifyWatcher, FoldersThatAppearAreWatchedWithWhatTheyAlreadyHold) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  Collector collector;
  auto watcher = make_inotify_watcher(collector.handlers());
  watcher->watch(root);

  // Created in one go: the inner entries may appear before the new folders' watches exist, and
  // must be reported either way.
  fs::create_directories(root / "x" / "y" / "z");
  test::write_file(root / "x" / "y" / "run.json", "{}");
  ASSERT_TRUE(collector.wait_for(names(EventKind::Created, root / "x" / "y" / "run.json")));
  // The innermost folder z must also be reported as Created, even though the same
  // create_directories call made x, y and z together.
  ASSERT_TRUE(collector.wait_for(names(EventKind::Created, root / "x" / "y" / "z")));

  // And later changes deep inside are seen through the new watches.
  test::write_file(root / "x" / "y" / "z" / "late.txt", "late");
  ASSERT_TRUE(collector.wait_for(names(EventKind::Created, root / "x" / "y" / "z" / "late.txt")));
}

TEST(InotifyWatcher, RemovedRootsAndUnwatchedRootsStopReporting) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path other = dir / "other";
  fs::create_directories(root);
  fs::create_directories(other);
  Collector collector;
  auto watcher = make_inotify_watcher(collector.handlers());
  watcher->watch(root);
  watcher->watch(other);

  fs::remove_all(root);
  // remove_all deletes the whole tree; the test only requires a Removed event naming the root
  // itself.
  ASSERT_TRUE(collector.wait_for(names(EventKind::Removed, root)));
  // The root's watch ends shortly after its removal is reported.
  EXPECT_TRUE(test::eventually([&] { return !watcher->watching(root); }));

  watcher->unwatch(other);
  EXPECT_FALSE(watcher->watching(other));
  // Clears the collected events so the check below covers only what was delivered after the
  // unwatch.
  collector.take();
  test::write_file(other / "after.txt", "x");
  // A marker in a watched tree shows that events after the unwatch were delivered.
  fs::create_directories(root);
  watcher->watch(root);
  test::write_file(root / "marker", "x");
  ASSERT_TRUE(collector.wait_for(names(EventKind::Created, root / "marker")));
  // The check looks only at direct children of other, which is where after.txt was written.
  for (const Event& e : collector.take()) {
    for (const fs::path& p : e.paths) EXPECT_NE(p.parent_path(), other) << p;
  }

  // watch throws WatchError both for a path that does not exist and for a regular file, so only
  // existing directories are accepted.
  EXPECT_THROW(watcher->watch(dir / "missing"), WatchError);
  test::write_file(dir / "plain", "x");
  EXPECT_THROW(watcher->watch(dir / "plain"), WatchError);
}

}  // namespace
}  // namespace zorvane::notify
