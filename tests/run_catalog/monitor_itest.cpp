/*
 * Runs CatalogMonitor with its default watcher and settle time against a real temporary folder.
 * SetUp indexes one run, starts the monitor with the probe's callback and after_pass hook, and
 * waits for the first pass, so each test begins from a settled catalog. Tests then change files on
 * disk and wait on the probe for passes or published snapshots. TearDown drops the monitor and
 * waits until its thread has released the callback.
 */
#include "catalog_support.hpp"
#include "monitor_probe.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::run_catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The monitor with the real inotify watcher and the real settle time.
class MonitorInotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "runs" / "existing");
    test::write_run(dir / "runs" / "existing", "existing");
    catalog = RunCatalog::open(dir / "catalog.sqlite3");
    root = catalog->register_local_root(dir / "runs");
    // Indexing before the monitor starts leaves its first pass nothing new to find, which is why
    // that pass publishes nothing.
    catalog->scan_local();
    MonitorOptions options;
    options.after_pass = probe->after_pass();
    monitor.emplace(CatalogMonitor::start(catalog, probe->callback(), std::move(options)));
    ASSERT_TRUE(probe->wait_passes(1));
  }

  void TearDown() override {
    // Resetting the optional drops the handle so the thread can end; waiting for the end notice
    // keeps the thread from outliving the temporary folder.
    monitor.reset();
    EXPECT_TRUE(probe->wait_ended());
  }

  zorvane::test::TempDir dir;
  std::shared_ptr<RunCatalog> catalog;
  fs::path root;
  std::shared_ptr<test::MonitorProbe> probe = test::MonitorProbe::make();
  std::optional<CatalogMonitor> monitor;
};

TEST_F(MonitorInotifyTest, NewRunIsPublishedShortlyAfterItsRunJsonAppears) {
  EXPECT_TRUE(probe->published().empty());  // the first pass changed nothing
  const auto started = std::chrono::steady_clock::now();
  // The run sits three folders below the root in folders that did not exist yet, so it is found
  // only if new subfolders come under watch.
  test::write_run(root / "deep" / "er" / "new", "new-run");
  ASSERT_TRUE(probe->wait_published(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const CatalogSnapshot snapshot = probe->published().back();
  std::vector<std::string> ids;
  for (const RunSummary& run : snapshot.runs) ids.push_back(run.run_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"existing", "new-run"}));
}

TEST_F(MonitorInotifyTest, OtherFilesWakeNothingButRenamesDo) {
  // Neither the create nor the overwrite touches a run.json or a folder, so neither should start a
  // pass.
  zorvane::test::write_file(root / "existing" / "notes.txt", "one");
  zorvane::test::write_file(root / "existing" / "notes.txt", "two");
  // Several settle periods pass without a pass.
  EXPECT_FALSE(probe->wait([](int passes, const auto&) { return passes > 1; }, 1s));

  fs::rename(root / "existing" / "notes.txt", root / "existing" / "notes.md");
  // Pass 1 came from SetUp, so pass 2 can only be the one the rename caused.
  ASSERT_TRUE(probe->wait_passes(2));
  EXPECT_TRUE(probe->published().empty());  // nothing indexed changed

  // Removing the run folder changes the index, so this pass publishes a snapshot with no runs.
  fs::remove_all(root / "existing");
  ASSERT_TRUE(probe->wait_published(1));
  EXPECT_TRUE(probe->published().back().runs.empty());
}

}  // namespace
}  // namespace zorvane::run_catalog
