/*
 * ActiveRunRegistry keeps runs keyed by active id, an order list, a revision counted on each
 * change, and a history keyed by run file text with a registration time. The tests drive insert,
 * remove and list directly. They then write the registry with write_json_atomic, compare it to a
 * golden runs.json and read it back. An older file is also read and repaired by normalize_order.
 */
#include "daemon/catalog/active_run_registry.hpp"
#include "persistence/state_file.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::catalog {
namespace {

namespace fs = std::filesystem;
using daemon_api::protocol::ProcessTarget;
using daemon_api::protocol::RunDescriptor;
using daemon_api::protocol::RunHistoryEntry;

// A descriptor with a process target of pid 42 and start time 0; the tests vary only the ids and
// the run file.
RunDescriptor run(const std::string& active_id, const std::string& id, const std::string& run_file) {
  RunDescriptor d;
  d.active_run_id = active_id;
  d.id = id;
  d.run_file = run_file;
  d.target = ProcessTarget{42, 0};
  return d;
}

// Re-inserting active:a returns the replaced descriptor, keeps its place in order and counts as
// the third revision. The history entry for the same run file takes the new id and a fresh time.
TEST(ActiveRunRegistryTest, RegisteringAFileAgainReplacesInPlaceAndRenewsItsHistory) {
  ActiveRunRegistry registry;
  registry.insert(run("active:a", "run-1", "/r/a/run.json"));
  registry.insert(run("active:b", "run-2", "/r/b/run.json"));
  // An old time of 5 lets the EXPECT_GE below show that the time was renewed.
  registry.history[0].last_registered_ms = 5;
  const std::uint64_t before = util::now_ms();

  const auto replaced = registry.insert(run("active:a", "run-3", "/r/a/run.json"));

  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, "run-1");
  EXPECT_EQ(registry.revision, 3u);
  EXPECT_EQ(registry.order, (std::vector<std::string>{"active:a", "active:b"}));
  EXPECT_EQ(registry.list()[0].id, "run-3");
  ASSERT_EQ(registry.history.size(), 2u);
  EXPECT_EQ(registry.history[0].id, "run-3");
  EXPECT_EQ(registry.history[0].run_file, "/r/a/run.json");
  EXPECT_GE(registry.history[0].last_registered_ms, before);
  EXPECT_EQ(registry.history[1].id, "run-2");
}

// Same active id with a different run file text: the run is replaced, but the history gains a
// second entry.
TEST(ActiveRunRegistryTest, HistoryIsKeyedByRunFileTextNotByActiveId) {
  ActiveRunRegistry registry;
  registry.insert(run("active:a", "run-1", "/r/a/run.json"));
  registry.insert(run("active:a", "run-1", "/r/link/run.json"));
  EXPECT_EQ(registry.runs.size(), 1u);
  ASSERT_EQ(registry.history.size(), 2u);
  EXPECT_EQ(registry.history[1].run_file, "/r/link/run.json");
}

// A failed remove leaves the revision at 1; a real one bumps it to 2 but leaves the history in
// place.
TEST(ActiveRunRegistryTest, RemoveKeepsHistoryAndIgnoresUnknownIds) {
  ActiveRunRegistry registry;
  registry.insert(run("active:a", "run-1", "/r/a/run.json"));
  EXPECT_FALSE(registry.remove("active:zzz"));
  EXPECT_EQ(registry.revision, 1u);

  EXPECT_TRUE(registry.remove("active:a"));
  EXPECT_EQ(registry.revision, 2u);
  EXPECT_TRUE(registry.list().empty());
  EXPECT_TRUE(registry.order.empty());
  EXPECT_EQ(registry.history.size(), 1u);
}

// Two descriptors share active:b; the earlier one's run file wins, and an unknown id gives
// nothing.
TEST(ActiveRunRegistryTest, ActiveRunFileTakesTheFirstMatch) {
  const std::vector<RunDescriptor> runs = {run("active:a", "1", "/one/run.json"), run("active:b", "2", "/two/run.json"),
                                           run("active:b", "3", "/three/run.json")};
  EXPECT_EQ(active_run_file(runs, "active:b"), "/two/run.json");
  EXPECT_FALSE(active_run_file(runs, "active:c"));
}

class RunsFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "state" / "runs.json";
};

// Fixed times make the written bytes match the golden file. The child adds a parent id and a
// runtime target, so both target kinds are covered.
TEST_F(RunsFileTest, RoundTripMatchesGolden) {
  ActiveRunRegistry registry;
  RunDescriptor child = run("active:child", "run-2", "/r/b/run.json");
  child.parent_active_run_id = "active:parent";
  child.target = daemon_api::protocol::RuntimeTarget{"rt-1"};
  registry.insert(run("active:parent", "run-1", "/r/a/run.json"));
  registry.insert(child);
  registry.history[0].last_registered_ms = 1700000000000;
  registry.history[1].last_registered_ms = 1700000000500;

  persistence::write_json_atomic(file, registry);

  EXPECT_EQ(test::read_file(file), test::read_file(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / "runs.json"));
  EXPECT_EQ(persistence::read_json<ActiveRunRegistry>(file), registry);
}

TEST_F(RunsFileTest, OldFileWithoutHistoryOrActiveIdsIsRepairedByNormalize) {
  // Keys that disagree with the descriptors, a descriptor without an active id (its file is gone),
  // an order naming an unknown run and missing another.
  test::write_file(file, R"({
    "revision": 7,
    "runs": {
      "stale-key": {"active_run_id": "active:b", "id": "run-b", "run_file": "/r/b/run.json",
                    "target": {"kind": "process", "target": {"pid": 9, "start_time": 0}}},
      "other": {"id": "run-c", "run_file": "/gone/c/run.json",
                "target": {"kind": "runtime", "target": {"runtime_id": "rt"}}}
    },
    "order": ["active:zzz", "stale-key"],
    "unknown": true
  })");

  // The old file reads without error and with no history, and its unknown key is ignored.
  std::optional<ActiveRunRegistry> read = persistence::read_json<ActiveRunRegistry>(file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->history.empty());
  // normalize_order rekeys stale-key under its descriptor's active:b and gives the descriptor
  // without one "active:" plus the SHA-256 hex of its run file. It drops active:zzz and fills the
  // order in sorted form. The revision stays at 7, and the history is rebuilt with time 0.
  read->normalize_order();

  const std::string c_id = "active:" + util::sha256_hex("/gone/c/run.json");
  std::vector<std::string> expected_order = {"active:b", c_id};
  std::sort(expected_order.begin(), expected_order.end());
  EXPECT_EQ(read->order, expected_order);
  ASSERT_TRUE(read->get(c_id));
  EXPECT_EQ(read->get(c_id)->id, "run-c");
  EXPECT_EQ(read->revision, 7u);
  ASSERT_EQ(read->history.size(), 2u);
  for (const RunHistoryEntry& entry : read->history) EXPECT_EQ(entry.last_registered_ms, 0u);
  EXPECT_EQ(read->history[0].run_file, read->list()[0].run_file);
}

// Each text lacks one required key (revision, runs, order, or a history entry's time), and each
// must fail as IoError.
TEST_F(RunsFileTest, RequiredKeys) {
  for (const char* text : {R"({"runs":{},"order":[]})", R"({"revision":0,"order":[]})", R"({"revision":0,"runs":{}})",
                           R"({"revision":0,"runs":{},"order":[],"history":[{"id":"x","run_file":"/r"}]})"}) {
    test::write_file(file, text);
    EXPECT_THROW(persistence::read_json<ActiveRunRegistry>(file), util::IoError) << text;
  }
}

}  // namespace
}  // namespace zorvane::daemon::catalog
