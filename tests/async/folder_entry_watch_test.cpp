/*
 * Checks FolderEntryWatch, which waits for a change to one named entry in a folder. Creating,
 * rewriting, renaming over or removing control.json must each end a pending changed() wait, while
 * writes to sibling files must not. A folder that is removed ends the current wait and every later
 * one, and a missing path or a plain file cannot be opened. WatchedFolder bundles a temporary
 * folder, an io_context and the watch, and the tests drive the context by hand.
 */
#include "async/folder_entry_watch.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace zorvane::async {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WatchedFolder {
  test::TempDir dir;
  asio::io_context io;
  std::optional<FolderEntryWatch> watch;

  WatchedFolder() = default;
  // open() yields an empty optional when the folder cannot be watched; tests assert on it before
  // calling wait().
  void open() { watch = FolderEntryWatch::open(io.get_executor(), dir.path(), "control.json"); }
  // Each call spawns a fresh changed() wait. The future is ready once that wait ends, and the wait
  // only progresses while the test runs the context.
  std::future<void> wait() { return asio::co_spawn(io, watch->changed(), asio::use_future); }
  // Runs what is ready now, without waiting: the kernel queued a change before its call returned.
  void settle() {
    // Several polls let handlers queued by earlier handlers run as well; restart clears any
    // stopped state so later run_for calls still run.
    for (int i = 0; i < 3; ++i) io.poll();
    io.restart();
  }
  // A bound, not a pause: returns as soon as the wait ended.
  bool ended(std::future<void>& waiting) {
    // run_for returns as soon as the context has no outstanding work, which is when the spawned
    // wait finishes; 30 s only caps a hang.
    io.run_for(30s);
    io.restart();
    return waiting.wait_for(0s) == std::future_status::ready;
  }
};

TEST(FolderEntryWatch, OtherEntriesPassOverAndEachChangeOfTheEntryEndsTheWait) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
  };
  const auto nothing = [](const fs::path&) {};
  const auto write = [](const fs::path& dir) { test::write_file(dir / "control.json", "{}"); };
  const std::vector<Case> cases = {
      {"created", nothing, write},
      {"written again", write, write},
      {"replaced by a rename", write,
       [](const fs::path& dir) {
         test::write_file(dir / "control.json.tmp", "{}");
         fs::rename(dir / "control.json.tmp", dir / "control.json");
       }},
      {"removed", write, [](const fs::path& dir) { fs::remove(dir / "control.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedFolder folder;
    c.before(folder.dir.path());
    folder.open();
    ASSERT_TRUE(folder.watch);
    std::future<void> waiting = folder.wait();
    folder.settle();
    // control.json.bak starts with the watched name, so it checks that only the whole name counts
    // as the entry.
    test::write_file(folder.dir / "daemon.log", "a line");
    test::write_file(folder.dir / "control.json.bak", "{}");
    folder.settle();
    // The sibling writes have been settled, so only the entry change below may end this wait.
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
    c.change(folder.dir.path());
    EXPECT_TRUE(folder.ended(waiting));
    EXPECT_NO_THROW(waiting.get());
  }
}

TEST(FolderEntryWatch, AFolderThatWentEndsEveryWait) {
  WatchedFolder folder;
  const fs::path inner = folder.dir / "state";
  fs::create_directory(inner);
  folder.watch = FolderEntryWatch::open(folder.io.get_executor(), inner, "control.json");
  ASSERT_TRUE(folder.watch);
  std::future<void> first = folder.wait();
  folder.settle();
  fs::remove_all(inner);
  EXPECT_TRUE(folder.ended(first));
  // It can tell nothing more: later waits end at once.
  std::future<void> second = folder.wait();
  EXPECT_TRUE(folder.ended(second));
}

TEST(FolderEntryWatch, AMissingFolderCannotBeWatched) {
  test::TempDir dir;
  asio::io_context io;
  // A missing path and a regular file both give an empty optional rather than a watch.
  EXPECT_FALSE(FolderEntryWatch::open(io.get_executor(), dir / "absent", "control.json"));
  test::write_file(dir / "file", "");
  EXPECT_FALSE(FolderEntryWatch::open(io.get_executor(), dir / "file", "control.json"));
}

}  // namespace
}  // namespace zorvane::async
