/*
 * Checks how catalog records convert to and from JSON and the order of runs in a snapshot. The
 * JSON tests fix the exact output for local and remote summaries and the decode rules: extra
 * fields are ignored, and missing, duplicate or wrongly typed fields throw. The ordering test
 * loads one remote source and reads back the snapshot order.
 */
#include "catalog_support.hpp"
#include "run_catalog/records.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::run_catalog {
namespace {

namespace fs = std::filesystem;
using vocabulary::RunActivity;
using vocabulary::RunRoot;

TEST(CatalogRecords, RunSummaryJsonForLocalAndRemoteRuns) {
  RunSummary local;
  local.catalog_id = "c1";
  local.source_id = "s1";
  local.run_file = "/runs/a/run.json";
  local.run_id = "a";
  local.group = "g";
  local.root_path = "/runs";  // memory only
  // Unset optionals are written as null, activity defaults to "unknown", and root_path never
  // appears.
  EXPECT_EQ(json::to_compact(local),
            R"({"catalog_id":"c1","source_id":"s1","run_file":"/runs/a/run.json","run_id":"a",)"
            R"("name":null,"group":"g","outcome":null,"activity":"unknown","started_at":null,"ended_at":null})");

  RunSummary remote;
  remote.catalog_id = "c2";
  remote.source_id = "connection:x";
  remote.source_catalog_id = "k";
  remote.run_id = "b";
  remote.activity = RunActivity::Running;
  const std::string text = json::to_compact(remote);
  EXPECT_NE(text.find(R"("source_catalog_id":"k")"), std::string::npos);
  // run_file is left out entirely when it is unset, unlike name or group, which are written as
  // null.
  EXPECT_EQ(text.find("run_file"), std::string::npos);
  EXPECT_EQ(json::decode<RunSummary>(text), remote);

  // root_path is cleared first because it is not serialized, so a decoded copy could never compare
  // equal while it was set.
  local.root_path.reset();
  EXPECT_EQ(json::decode<RunSummary>(json::to_pretty(local)), local);
}

TEST(CatalogRecords, ReadingRules) {
  // An unknown field is ignored, and missing optional fields keep their defaults.
  auto summary = json::decode<RunSummary>(R"({"catalog_id":"c","source_id":"s","run_id":"r","extra":1})");
  EXPECT_EQ(summary.activity, RunActivity::Unknown);
  EXPECT_EQ(summary.name, std::nullopt);

  struct Bad {
    const char* text;
    const char* message;
  };
  // Messages are matched as substrings because the decoder may add position details around them.
  const Bad cases[] = {
      {R"({"catalog_id":"c","source_id":"s"})", "missing field `run_id`"},
      {R"({"catalog_id":"c","source_id":"s","run_id":"r","run_id":"q"})", "duplicate field `run_id`"},
      {R"({"catalog_id":"c","source_id":"s","run_id":"r","activity":"busy"})",
       "unknown variant `busy`, expected one of `running`, `inactive`, `unknown`"},
      {R"("text")", "expected struct RunSummary"},
  };
  for (const Bad& c : cases) {
    try {
      json::decode<RunSummary>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const json::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Each of these lacks a required field, runs in the snapshot and a fourth value in the source
  // summary, or has the wrong JSON type.
  EXPECT_THROW(json::decode<CatalogSnapshot>(R"({"revision":1,"sources":[],"roots":[]})"), json::DecodeError);
  EXPECT_THROW(json::decode<SourceSummary>(R"({"id":"a","name":"b","is_local":true})"), json::DecodeError);
  EXPECT_THROW(json::decode<RunRoot>(R"(5)"), json::DecodeError);

  EXPECT_EQ(json::to_compact(std::vector<RunRoot>{{"s", "/p"}}), R"([{"source_id":"s","path":"/p"}])");
  // Fields in order: revision, sources, roots, runs.
  CatalogSnapshot snapshot{7, {{"s", "This machine", true, true}}, {{"s", "/p"}}, {summary}};
  EXPECT_EQ(json::decode<CatalogSnapshot>(json::to_compact(snapshot)), snapshot);

  EXPECT_EQ(activity_from_database("running"), RunActivity::Running);
  EXPECT_EQ(activity_from_database("inactive"), RunActivity::Inactive);
  // The database value must match exactly; any other spelling falls back to Unknown.
  EXPECT_EQ(activity_from_database("Running"), RunActivity::Unknown);
}

TEST(CatalogSnapshotOrder, GroupsThenStartTimesThenNames) {
  zorvane::test::TempDir dir;
  auto catalog = RunCatalog::open(dir / "catalog.sqlite3");
  auto run = [](std::string id, std::optional<std::string> group, std::optional<std::string> started,
                std::optional<std::string> name = std::nullopt) {
    RunRow r;
    r.locator = id;
    r.run_id = id;
    r.group = std::move(group);
    r.started_at = std::move(started);
    r.name = std::move(name);
    return r;
  };
  // Groups compare without case, so "A" and "a" form one group, and runs without a group come
  // last. Within a group, newer start times come first and runs never started come after started
  // ones. On equal starts, an unnamed run comes first, then names without case ("yak" before
  // "Zed"). That gives A-new-unnamed, A-new-y, A-new-z (2025), A (2024), A-old (2023),
  // A-unstarted.
  catalog->replace_remote_source(
      "connection:x", "Box", true,
      {run("none", std::nullopt, "2024-01-01"), run("b", "b", "2024-01-01"), run("A", "A", "2024-01-01"),
       run("A-unstarted", "a", std::nullopt), run("A-old", "a", "2023-01-01"), run("A-new-z", "a", "2025-01-01", "Zed"),
       run("A-new-y", "a", "2025-01-01", "yak"), run("A-new-unnamed", "a", "2025-01-01")});
  std::vector<std::string> order;
  for (const RunSummary& r : catalog->snapshot().runs) order.push_back(r.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"A-new-unnamed", "A-new-y", "A-new-z", "A", "A-old", "A-unstarted", "b",
                                             "none"}));
}

}  // namespace
}  // namespace zorvane::run_catalog
