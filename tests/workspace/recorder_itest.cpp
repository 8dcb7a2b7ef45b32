// The recorder thread on real folders: inotify, polling, the switch between them, stop and drop,
// and the start failures.

#include "recording_support.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace zorvane::workspace {
namespace {

namespace fs = std::filesystem;
using zorvane::test::eventually;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// start_workspace_recorder returns either a handle or an error text. The error becomes an
// exception so a failed start stops the test with its message.
WorkspaceRecorderHandle start(WorkspaceRecorderConfig config) {
  auto started = start_workspace_recorder(std::move(config));
  if (auto* error = std::get_if<std::string>(&started)) {
    throw std::runtime_error(*error);
  }
  return std::move(std::get<WorkspaceRecorderHandle>(started));
}

// Rereads the whole log on every call, so it can be polled inside eventually() while the recorder
// keeps appending.
bool logged(const fs::path& events_file, const std::string& line) {
  for (const auto& changes : test::change_lines(test::read_events(events_file))) {
    for (const auto& change : changes) {
      if (change == line) return true;
    }
  }
  return false;
}

// Checks the initial snapshot, a live change, and a write made just before stop. It also checks
// node_modules never appears.
TEST(WorkspaceRecorder, SnapshotThenChangesAndAWriteBeforeStopIsLogged) {
  TempDir dir;
  write_file(dir / "ws/first.txt", "1");
  write_file(dir / "ws/node_modules/dep/index.js", "ignored");
  const auto config = test::config_for(dir / "ws", dir / "record");
  auto handle = start(config);
  ASSERT_TRUE(eventually([&] { return logged(config.events_file, "upsert first.txt"); }));
  write_file(dir / "ws/sub/second.txt", "2");
  ASSERT_TRUE(eventually([&] { return logged(config.events_file, "upsert sub/second.txt"); }));
  write_file(dir / "ws/last.txt", "3");
  // No waiting before the check below: stop itself must pick up the last write.
  std::move(handle).stop();
  EXPECT_TRUE(logged(config.events_file, "upsert last.txt"));

  const auto events = test::read_events(config.events_file);
  // Only the first event is marked initial. Later events leave the key out rather than setting it
  // false.
  EXPECT_EQ(events[0]["initial"], true);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_FALSE(events[i].contains("initial"));
  EXPECT_FALSE(logged(config.events_file, "upsert node_modules/dep/index.js"));
}

TEST(WorkspaceRecorder, AMissingSourceIsCreatedAndAnEmptyOneWritesNothing) {
  TempDir dir;
  const auto config = test::config_for(dir / "new/ws", dir / "record");
  // With nothing to record, no event line is written, so the events file is never created.
  start(config).stop();
  EXPECT_TRUE(fs::is_directory(dir / "new/ws"));
  EXPECT_TRUE(fs::is_directory(config.blob_dir));
  EXPECT_FALSE(fs::exists(config.events_file));
}

// A regular file where a folder is needed makes folder creation fail with EEXIST. The message
// names which of the recorder's folders failed.
TEST(WorkspaceRecorder, StartFailuresNameTheFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  struct Case {
    fs::path source;
    fs::path record;
    std::string error;
  };
  const Case cases[] = {
      {dir / "file/ws", dir / "record",
       "failed to create workspace recorder source dir '" + (dir / "file/ws").string() +
           "': File exists (os error 17)"},
      {dir / "ws", dir / "file/record",
       "failed to create workspace recorder event dir '" + (dir / "file/record").string() +
           "': File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    // Start failures come back as the error alternative instead of being thrown.
    auto started = start_workspace_recorder(test::config_for(c.source, c.record));
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started), c.error);
  }
  auto config = test::config_for(dir / "ws", dir / "record");
  // The blob folder is checked on its own, since config_for places it under `record`.
  config.blob_dir = dir / "file/blobs";
  auto started = start_workspace_recorder(config);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_EQ(std::get<std::string>(started), "failed to create workspace recorder blob dir '" +
                                                (dir / "file/blobs").string() + "': File exists (os error 17)");
}

// Checks the fallback when no notifier can start: the recorder polls, warns once, and emits no
// initial snapshot.
TEST(WorkspaceRecorder, WithoutNotificationsItPollsWithoutASnapshot) {
  TempDir dir;
  write_file(dir / "ws/existing.txt", "never changes");
  auto config = test::config_for(dir / "ws", dir / "record");
  // A factory that always throws stands for a system without inotify.
  config.watcher_factory = [](notify::Handlers) -> std::unique_ptr<notify::Watcher> {
    throw notify::WatchError("inotify is not here");
  };
  testing::internal::CaptureStderr();
  auto handle = start(config);
  // Nothing tells when the first scan has run: the file keeps changing until a poll logs it.
  int version = 0;
  // Each try rewrites new.txt with a new number, so a change is still pending whenever the first
  // poll runs.
  const bool seen = eventually([&] {
    write_file(dir / "ws/new.txt", std::to_string(++version));
    return logged(config.events_file, "upsert new.txt");
  });
  std::move(handle).stop();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen);
  EXPECT_EQ(warnings, "Warning: workspace watcher unavailable, using polling: inotify is not here\n");
  // The file present before polling began is taken as the baseline and never reported.
  EXPECT_FALSE(logged(config.events_file, "upsert existing.txt"));
  for (const auto& event : test::read_events(config.events_file)) EXPECT_FALSE(event.contains("initial"));
}

// A notifier that watches nothing and delivers only what the test sends.
class ScriptedWatcher final : public notify::Watcher {
 public:
  // Handlers are kept public so the test can fire on_error and on_end by hand. watch and unwatch
  // do nothing, and every path reports as watched.
  explicit ScriptedWatcher(notify::Handlers handlers) : handlers_(std::move(handlers)) {}
  void watch(const fs::path&) override {}
  void unwatch(const fs::path&) override {}
  bool watching(const fs::path&) const override { return true; }
  notify::Handlers handlers_;
};

TEST(WorkspaceRecorder, TheNotifiersEndSwitchesToPolling) {
  TempDir dir;
  write_file(dir / "ws/a.txt", "1");
  auto config = test::config_for(dir / "ws", dir / "record");  // reconcile stays at 30 s
  // The factory runs on the recorder's thread, so the pointer it stores is guarded for the test
  // thread that reads it.
  std::mutex mutex;
  ScriptedWatcher* scripted = nullptr;
  config.watcher_factory = [&](notify::Handlers handlers) -> std::unique_ptr<notify::Watcher> {
    auto watcher = std::make_unique<ScriptedWatcher>(std::move(handlers));
    std::lock_guard lock(mutex);
    scripted = watcher.get();
    return watcher;
  };
  auto handle = start(config);
  // The initial snapshot still arrives with a notifier that delivers no events.
  ASSERT_TRUE(eventually([&] { return logged(config.events_file, "upsert a.txt"); }));
  write_file(dir / "ws/b.txt", "2");
  // Nothing is delivered, so only polling can see this file.
  {
    std::lock_guard lock(mutex);
    // An error followed by the end of the notifier's stream. The recorder has to notice this and
    // switch to polling.
    scripted->handlers_.on_error(notify::WatchError("failed to read file events"));
    scripted->handlers_.on_end();
  }
  // Five seconds is well under the 30 s reconcile interval, so only polling can pass this in time.
  EXPECT_TRUE(eventually([&] { return logged(config.events_file, "upsert b.txt"); }, std::chrono::seconds(5)));
  // A later file shows polling keeps going after the switch, not just one final scan.
  write_file(dir / "ws/c.txt", "3");
  EXPECT_TRUE(eventually([&] { return logged(config.events_file, "upsert c.txt"); }, std::chrono::seconds(5)));
  std::move(handle).stop();
}

TEST(WorkspaceRecorder, ARemovedSourceFolderEndsNotificationsAndPollingGoesOn) {
  TempDir dir;
  write_file(dir / "ws/a.txt", "1");
  const auto config = test::config_for(dir / "ws", dir / "record");
  auto handle = start(config);
  ASSERT_TRUE(eventually([&] { return logged(config.events_file, "upsert a.txt"); }));
  // Removing the watched folder ends its notifications; the recreated folder gets no new watch
  // here.
  fs::remove_all(dir / "ws");
  // The recreated folder is not watched (reconciling waits 30 s); polling finds its files.
  write_file(dir / "ws/b.txt", "2");
  EXPECT_TRUE(eventually([&] { return logged(config.events_file, "upsert b.txt"); }, std::chrono::seconds(5)));
  // The removal of the old folder's file is also recorded.
  EXPECT_TRUE(logged(config.events_file, "delete a.txt"));
  std::move(handle).stop();
}

TEST(WorkspaceRecorder, DroppingTheHandleReturnsAtOnce) {
  TempDir dir;
  auto config = test::config_for(dir / "ws", dir / "record");
  // A one-hour poll interval makes any wait for the next poll during drop fail the time check
  // below.
  config.poll_interval = std::chrono::hours(1);
  config.watcher_factory = [](notify::Handlers) -> std::unique_ptr<notify::Watcher> {
    throw notify::WatchError("no notifier");
  };
  testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  { auto handle = start(config); }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Discards the polling warning so it does not reach the test output.
  testing::internal::GetCapturedStderr();
}

// Run in a child without root (root reads every folder): an unreadable folder pauses events,
// and the next successful scan reports everything that changed meanwhile.
void unreadable_folder_pauses_events() {
  // Group first, since after setuid to an unprivileged user the process could no longer change its
  // group. 65534 is the id both calls use.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
  char pattern[] = "/tmp/zorvane-recorder-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the folder's name.
  if (!::mkdtemp(pattern)) std::_Exit(3);
  const fs::path dir = pattern;
  write_file(dir / "ws/sub/a.txt", "1");
  auto config = test::config_for(dir / "ws", dir / "record");
  auto handle = start(config);
  // Restores the folder's permissions so remove_all can clear it, then exits with a code naming
  // the failed step. The exit code is all the parent sees.
  auto fail = [&](int code) {
    ::chmod((dir / "ws/sub").c_str(), 0755);
    fs::remove_all(dir);
    std::_Exit(code);
  };
  if (!eventually([&] { return logged(config.events_file, "upsert sub/a.txt"); })) fail(4);
  ::chmod((dir / "ws/sub").c_str(), 0);
  write_file(dir / "ws/b.txt", "2");
  // Long enough for several polls and notifications; the test is about time passing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // b.txt must not be logged while sub cannot be read.
  if (logged(config.events_file, "upsert b.txt")) fail(5);
  ::chmod((dir / "ws/sub").c_str(), 0755);
  write_file(dir / "ws/c.txt", "3");
  // Once sub is readable again, the write made during the pause and the new one both appear.
  if (!eventually(
          [&] { return logged(config.events_file, "upsert b.txt") && logged(config.events_file, "upsert c.txt"); }))
    fail(6);
  std::move(handle).stop();
  fs::remove_all(dir);
  // _Exit skips destructors and atexit handlers, leaving the child without running the test
  // framework's teardown.
  std::_Exit(0);
}

TEST(WorkspaceRecorder, AnUnreadableFolderPausesEvents) {
  // The threadsafe style re-runs the test binary for the child, so it starts without the parent's
  // threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(unreadable_folder_pauses_events(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvane::workspace
