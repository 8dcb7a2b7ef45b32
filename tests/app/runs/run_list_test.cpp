// The run list: the daemon's live runs and history merged with their run files.

#include "app/runs/run_list.hpp"
#include "run/store.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::app::runs {
namespace {

namespace protocol = daemon_api::protocol;
namespace stdfs = std::filesystem;

TEST(RunEntries, MatchLiveRunsByCanonicalFileDropUnreadableOnesAndKeepTheDaemonsOrderForEqualTimes) {
  test::TempDir dir;
  // Canonicalizing the temporary directory keeps these expected paths comparable with paths the
  // code resolves.
  const stdfs::path root = stdfs::canonical(dir.path()) / "root";
  const stdfs::path outside = stdfs::canonical(dir.path()) / "outside";
  for (const stdfs::path& run_dir : {root / "a", root / "d", root / "l", outside / "c"}) {
    run::write(run_dir / "run.json", run::ZorvaneRun{});
  }
  // The link resolves to a, so history's link/run.json is the same file as live-a's.
  stdfs::create_directory_symlink(root / "a", root / "link");
  protocol::ListRunsResponse listed;
  listed.runs = {
      {.id = "live-a", .run_file = (root / "a" / "run.json").string()},
      {.id = "live-l", .run_file = (root / "l" / "run.json").string()},
  };
  // The gone entry names a missing run file and is dropped; c lies outside root.
  listed.history = {
      {"c", (outside / "c" / "run.json").string(), 100},
      {"a", (root / "link" / "run.json").string(), 300},
      {"gone", (root / "b" / "run.json").string(), 200},
      {"d", (root / "d" / "run.json").string(), 100},
  };
  // Two live runs plus four history entries, minus the merged a and the dropped gone, leave four.
  std::vector<RunEntry> entries = run_entries(root, listed);
  ASSERT_EQ(entries.size(), 4u);
  struct Expected {
    std::string id;
    bool live;
    std::optional<std::string> workspace_path;
    std::uint64_t time;
  };
  // Newest time first: c and d tie at 100 and keep history's order, and live-l has no history, so
  // its time is 0.
  const std::vector<Expected> expected = {
      {"live-a", true, "a/run.json", 300},
      {"c", false, std::nullopt, 100},
      {"d", false, "d/run.json", 100},
      {"live-l", true, "l/run.json", 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(entries[i].id, expected[i].id);
    EXPECT_EQ(entries[i].live, expected[i].live);
    EXPECT_EQ(entries[i].workspace_path, expected[i].workspace_path);
    EXPECT_EQ(entries[i].last_registered_ms, expected[i].time);
  }
  // The merged entry keeps history's path through the link, yet its workspace path is a/run.json.
  EXPECT_EQ(entries[0].run_file, (root / "link" / "run.json").string());
  EXPECT_EQ(entries[0].run_dir, (root / "link").string());
}

}  // namespace
}  // namespace zorvane::app::runs
