/*
 * Tests local scanning. scan_local walks each registered local root for run.json files, writes
 * rows for new or changed manifests, reports invalid files and sweeps rows whose files are gone,
 * but only from roots it walked completely. The tests also cover registering and unregistering
 * local roots and the scan_root and apply_scans pair, which separates walking from writing.
 * ScanTest registers dir/runs as the root; run_files lists the indexed run files in sorted order,
 * and locator builds the expected run.json path.
 */
#include "catalog_support.hpp"
#include "run_catalog/text.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace zorvane::run_catalog {
namespace {

namespace fs = std::filesystem;
using test::RawDb;
using test::revision;
using test::write_run;
using vocabulary::RunActivity;
using zorvane::test::write_file;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "runs");
    catalog = RunCatalog::open(dir / "catalog.sqlite3");
    root = catalog->register_local_root(dir / "runs");
  }

  std::vector<std::string> run_files() {
    std::vector<std::string> files;
    // Rows without a run file would show as "?", so a stray remote row would stand out.
    for (const RunSummary& run : catalog->snapshot().runs) files.push_back(run.run_file.value_or("?"));
    std::sort(files.begin(), files.end());
    return files;
  }
  std::string locator(const std::string& relative) { return (root / relative / "run.json").string(); }

  zorvane::test::TempDir dir;
  std::shared_ptr<RunCatalog> catalog;
  fs::path root;
};

// Once a folder holds run.json, its subfolders are not searched, so a/b is skipped. Hidden folders
// are searched, and neither a symlinked run.json nor a symlinked folder counts.
TEST_F(ScanTest, FindsRunDirectoriesWithoutEnteringThem) {
  write_run(root / "a", "run-a",
            R"("name": "  Alpha  ", "group": "   ", "outcome": "complete", "started_at": "2024-01-01T00:00:00Z")");
  write_run(root / "a" / "b", "run-b");
  write_run(root / "c" / "d", "run-d");
  write_run(root / ".hidden" / "e", "run-e");
  // Neither a symbolic link named run.json nor a linked folder makes a run directory.
  fs::create_directories(root / "f");
  fs::create_symlink(root / "a" / "run.json", root / "f" / "run.json");
  write_run(dir / "outside", "outside");
  fs::create_symlink(dir / "outside", root / "link");

  ScanReport report = catalog->scan_local();
  EXPECT_TRUE(report.invalid.empty());
  EXPECT_EQ(report.indexed, 3u);
  EXPECT_EQ(report.removed, 0u);
  EXPECT_EQ(run_files(), (std::vector<std::string>{locator(".hidden/e"), locator("a"), locator("c/d")}));

  CatalogSnapshot snapshot = catalog->snapshot();
  EXPECT_EQ(snapshot.revision, 2u);  // the registration, then the pass
  auto found =
      std::find_if(snapshot.runs.begin(), snapshot.runs.end(), [](const RunSummary& r) { return r.run_id == "run-a"; });
  ASSERT_NE(found, snapshot.runs.end());
  // The catalog id comes from the local source id and the run's locator.
  EXPECT_EQ(found->catalog_id, catalog_id(catalog->local_source_id(), locator("a")));
  EXPECT_EQ(found->source_id, catalog->local_source_id());
  EXPECT_EQ(found->source_catalog_id, std::nullopt);
  // The name is trimmed, and a group of only spaces becomes no group.
  EXPECT_EQ(found->name, "Alpha");
  EXPECT_EQ(found->group, std::nullopt);
  EXPECT_EQ(found->outcome, "complete");
  EXPECT_EQ(found->activity, RunActivity::Unknown);
  EXPECT_EQ(found->started_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(found->root_path, root.string());

  RawDb raw(dir / "catalog.sqlite3");
  EXPECT_EQ(raw.integer("SELECT schema_version FROM runs WHERE run_id = 'run-a'"), 2);
  EXPECT_EQ(raw.integer("SELECT size_bytes FROM runs WHERE run_id = 'run-a'"),
            static_cast<std::int64_t>(fs::file_size(root / "a" / "run.json")));
  // Only a count in milliseconds passes this threshold, so this checks the unit of the stored
  // time.
  EXPECT_GT(raw.integer("SELECT modified_at_ms FROM runs WHERE run_id = 'run-a'"), 1'600'000'000'000);
}

TEST_F(ScanTest, UnchangedTreeWritesNothingAndChangesAreWrittenOnce) {
  write_run(root / "x", "run-x");
  write_run(root / "y", "run-y");
  catalog->scan_local();
  const std::uint64_t before = revision(*catalog);
  RawDb raw(dir / "catalog.sqlite3");
  const auto indexed_at = raw.integer("SELECT sum(indexed_at_ms) FROM runs");

  ScanReport again = catalog->scan_local();
  // indexed counts every valid run seen, including rows left untouched.
  EXPECT_EQ(again.indexed, 2u);
  EXPECT_EQ(revision(*catalog), before);
  EXPECT_EQ(raw.integer("SELECT sum(indexed_at_ms) FROM runs"), indexed_at);

  // A new modification time rewrites the row.
  fs::last_write_time(root / "x" / "run.json", fs::last_write_time(root / "x" / "run.json") - std::chrono::hours(1));
  catalog->scan_local();
  EXPECT_EQ(revision(*catalog), before + 1);

  // A run moved within the root is one row at its new place after one pass.
  fs::rename(root / "y", root / "z");
  ScanReport moved = catalog->scan_local();
  // The old locator's row is swept and a row is written at the new one, together counting as one
  // revision.
  EXPECT_EQ(moved.removed, 1u);
  EXPECT_EQ(revision(*catalog), before + 2);
  EXPECT_EQ(run_files(), (std::vector<std::string>{locator("x"), locator("z")}));

  // A removed run disappears.
  fs::remove_all(root / "x");
  EXPECT_EQ(catalog->scan_local().removed, 1u);
  EXPECT_EQ(run_files(), std::vector<std::string>{locator("z")});
  EXPECT_EQ(revision(*catalog), before + 3);
}

TEST_F(ScanTest, InvalidManifestsAreReportedAndKeepTheirRows) {
  write_run(root / "a", "run-a");
  write_run(root / "b", "run-b");
  write_run(root / "c", "run-c");
  catalog->scan_local();
  const std::uint64_t before = revision(*catalog);

  // The cases in order: schema missing, run id blank, duplicate key, null schema, negative schema
  // version, text after the object, and an array instead of an object.
  write_file(root / "a" / "run.json", R"({"schema_version": 2, "id": "run-a"})");
  write_file(root / "b" / "run.json", test::manifest("   "));
  write_file(root / "c" / "run.json", R"({"schema": "zorvane.run", "id": "c", "id": "d"})");
  write_file(root / "d" / "run.json", R"({"schema": null, "id": "d"})");
  write_file(root / "e" / "run.json", R"({"schema": "zorvane.run", "id": "e", "schema_version": -1})");
  write_file(root / "f" / "run.json", R"({"schema": "zorvane.run", "id": "f"} x)");
  write_file(root / "g" / "run.json", R"(["zorvane.run", 2, "g"])");
  // A huge file (sparse here) is refused without being read into memory.
  write_file(root / "h" / "run.json", test::manifest("run-h"));
  // 2 << 30 is 2 GiB, far above the 4194304-byte limit the scan enforces.
  fs::resize_file(root / "h" / "run.json", std::uintmax_t{2} << 30);

  ScanReport report = catalog->scan_local();
  EXPECT_EQ(report.indexed, 0u);
  EXPECT_EQ(report.removed, 0u);
  std::map<std::string, std::string> problems;
  for (const InvalidManifest& p : report.invalid) problems[p.path] = p.error;
  ASSERT_EQ(problems.size(), 8u);
  EXPECT_EQ(problems[locator("a")], "manifest schema must be 'zorvane.run'");
  EXPECT_EQ(problems[locator("b")], "manifest run id is empty");
  EXPECT_NE(problems[locator("c")].find("duplicate field `id`"), std::string::npos);
  EXPECT_NE(problems[locator("d")].find("invalid type: null"), std::string::npos);
  EXPECT_NE(problems[locator("e")].find("invalid value"), std::string::npos);
  EXPECT_NE(problems[locator("f")].find("trailing characters"), std::string::npos);
  EXPECT_NE(problems[locator("g")].find("expected struct ManifestSummary"), std::string::npos);
  EXPECT_EQ(problems[locator("h")], "file is larger than 4194304 bytes");

  // Broken files leave the rows they had: nothing changed, nothing swept.
  EXPECT_EQ(revision(*catalog), before);
  // a, b and c keep their rows from the first scan; d to h never had any.
  EXPECT_EQ(run_files(), (std::vector<std::string>{locator("a"), locator("b"), locator("c")}));
}

TEST_F(ScanTest, IncompleteRootsAreNotSwept) {
  write_run(root / "keep", "keep");
  write_run(root / "gone", "gone");
  catalog->scan_local();
  fs::remove_all(root / "gone");

  // The superuser ignores permissions, so the unreadable-folder case runs only for other users.
  if (geteuid() != 0) {
    fs::create_directories(root / "locked" / "inner");
    fs::permissions(root / "locked", fs::perms::none);
    // The unreadable folder is reported with error 13 (permission denied), and because the walk is
    // incomplete, the row for "gone" is not swept.
    ScanReport report = catalog->scan_local();
    // Permissions are restored before any assertion can stop the test, so the temporary folder can
    // still be deleted.
    fs::permissions(root / "locked", fs::perms::owner_all);
    ASSERT_EQ(report.invalid.size(), 1u);
    EXPECT_EQ(report.invalid[0].path, (root / "locked" / "run.json").string());
    EXPECT_NE(report.invalid[0].error.find("(os error 13)"), std::string::npos);
    EXPECT_EQ(report.removed, 0u);
    EXPECT_EQ(run_files().size(), 2u);
  }

  // A root folder that went away is reported and its runs stay until it returns or is removed.
  const fs::path aside = dir / "aside";
  fs::rename(root, aside);
  ScanReport report = catalog->scan_local();
  ASSERT_EQ(report.invalid.size(), 1u);
  EXPECT_EQ(report.invalid[0].path, root.string());
  // Error 2 means the root folder is missing, so nothing under it is swept.
  EXPECT_NE(report.invalid[0].error.find("(os error 2)"), std::string::npos);
  EXPECT_EQ(run_files().size(), 2u);

  fs::rename(aside, root);
  // With the root back and fully walked, the stale "gone" row is finally swept.
  EXPECT_EQ(catalog->scan_local().removed, 1u);
  EXPECT_EQ(run_files(), std::vector<std::string>{locator("keep")});
}

TEST_F(ScanTest, RootRegistration) {
  const std::uint64_t before = revision(*catalog);
  // Paths are resolved before comparison, so "." and a symlink alias name the same root;
  // re-registering it moves no revision and lists it once.
  EXPECT_EQ(catalog->register_local_root(dir / "runs" / "."), root);
  fs::create_symlink(root, dir / "alias");
  EXPECT_EQ(catalog->register_local_root((dir / "alias").string()), root);
  EXPECT_EQ(revision(*catalog), before);
  EXPECT_EQ(catalog->local_roots(), std::vector<std::string>{root.string()});

  write_file(dir / "plain", "x");
  // A plain file and a missing path are both refused as InvalidRoot with the path in the message.
  for (const fs::path& bad : {dir / "plain", dir / "missing"}) {
    try {
      catalog->register_local_root(bad);
      FAIL() << bad;
    } catch (const CatalogError& e) {
      EXPECT_EQ(e.kind(), CatalogError::Kind::InvalidRoot);
      EXPECT_EQ(std::string(e.what()), "run root must be an accessible directory: " + bad.string());
    }
  }

  write_run(root / "a", "a");
  write_run(root / "b", "b");
  catalog->scan_local();
  const std::uint64_t scanned = revision(*catalog);
  // The alias resolves to the root; its two runs go in one revision, and a second unregister
  // removes nothing and moves nothing.
  EXPECT_EQ(catalog->unregister_local_root(dir / "alias").removed, 2u);
  EXPECT_EQ(revision(*catalog), scanned + 1);
  EXPECT_TRUE(catalog->local_roots().empty());
  EXPECT_TRUE(catalog->snapshot().runs.empty());
  EXPECT_EQ(catalog->unregister_local_root(root).removed, 0u);
  EXPECT_EQ(revision(*catalog), scanned + 1);

  // A root whose folder is gone is removed by its absolute path; a relative one must resolve.
  fs::create_directories(dir / "temp");
  const fs::path temp = catalog->register_local_root(dir / "temp");
  fs::remove(temp);
  // The folder is gone, yet the absolute path still matches the stored root.
  catalog->unregister_local_root(temp);
  EXPECT_TRUE(catalog->local_roots().empty());
  // A relative path must resolve to an existing folder, so this one throws.
  EXPECT_THROW(catalog->unregister_local_root("surely/not/here"), CatalogError);
}

TEST_F(ScanTest, RootRemovedDuringAPassLeavesNoRows) {
  write_run(root / "a", "a");
  // The pass walks the root, then the root is removed before the results are applied.
  std::vector<RootScan> scans;
  // scan_root only walks and reads; nothing is written until apply_scans.
  for (const std::string& r : catalog->local_roots()) scans.push_back(scan_root(r));
  ASSERT_EQ(scans.at(0).runs.size(), 1u);
  catalog->unregister_local_root(root);
  const std::uint64_t before = revision(*catalog);

  // Results for a root that is no longer registered are dropped: no rows are written and the
  // revision stays put.
  ScanReport report = catalog->apply_scans(scans);
  EXPECT_EQ(report.indexed, 0u);
  EXPECT_TRUE(catalog->snapshot().runs.empty());
  EXPECT_EQ(revision(*catalog), before);
  RawDb raw(dir / "catalog.sqlite3");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM runs"), 0);
}

TEST_F(ScanTest, NestedRootsDoNotFlipTheirRowsOnEveryPass) {
  write_run(root / "inner" / "a", "a");
  const fs::path inner = catalog->register_local_root(root / "inner");
  catalog->scan_local();
  const std::uint64_t before = revision(*catalog);
  // Both roots find the run; if each pass handed it to the other root, the revision would move
  // every time.
  catalog->scan_local();
  catalog->scan_local();
  EXPECT_EQ(revision(*catalog), before);
  // The run is kept by the root registered first; removing that root hands it to the other.
  CatalogSnapshot snapshot = catalog->snapshot();
  ASSERT_EQ(snapshot.runs.size(), 1u);
  EXPECT_EQ(snapshot.runs[0].root_path, root.string());
  // With the outer root gone, the next scan gives the run to the inner root.
  catalog->unregister_local_root(root);
  catalog->scan_local();
  snapshot = catalog->snapshot();
  ASSERT_EQ(snapshot.runs.size(), 1u);
  EXPECT_EQ(snapshot.runs[0].root_path, inner.string());
}

}  // namespace
}  // namespace zorvane::run_catalog
