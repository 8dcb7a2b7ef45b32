/*
 * Tests how a catalog takes in remote sources. Input ids, names, locators and paths are trimmed,
 * and blank or reserved values are rejected. Rows are rewritten and the revision moves only when
 * something actually changed. RawDb reads the SQLite file directly to check stored columns and
 * timestamps that the catalog API does not expose.
 */
#include "catalog_support.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::run_catalog {
namespace {

using test::RawDb;
using test::revision;
using vocabulary::RunActivity;

// Builds a remote row under a fixed root that is Running unless told otherwise.
RunRow remote(std::string locator, std::string run_id, RunActivity activity = RunActivity::Running) {
  RunRow run;
  run.locator = std::move(locator);
  run.run_id = std::move(run_id);
  run.root_path = "/remote/runs";
  run.activity = activity;
  return run;
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { catalog = RunCatalog::open(dir / "catalog.sqlite3"); }
  RawDb raw() { return RawDb(dir / "catalog.sqlite3"); }

  zorvane::test::TempDir dir;
  std::shared_ptr<RunCatalog> catalog;
};

TEST_F(RemoteTest, ReplaceWritesOnlyWhatChanged) {
  // Locator, id and group are trimmed, and a blank name is stored as NULL.
  RunRow named = remote("  k1 ", " r1 ");
  named.name = "   ";
  named.group = " G ";
  catalog->replace_remote_source(" connection:a ", " Laptop ", true, {named, remote("k2", "r2")});
  EXPECT_EQ(revision(*catalog), 1u);
  {
    RawDb db = raw();
    // Remote rows have no manifest file, so they are stored with schema version 2 and zero
    // modification time and size.
    EXPECT_EQ(db.integer("SELECT count(*) FROM runs WHERE source_id = 'connection:a' AND "
                         "schema_version = 2 AND modified_at_ms = 0 AND size_bytes = 0"),
              2);
    EXPECT_EQ(db.text("SELECT name FROM runs WHERE locator = 'k1'"), std::nullopt);
    EXPECT_EQ(db.text("SELECT group_name FROM runs WHERE locator = 'k1'"), "G");
    EXPECT_EQ(db.text("SELECT activity FROM runs WHERE locator = 'k1'"), "running");
    EXPECT_EQ(db.integer("SELECT is_local FROM sources WHERE id = 'connection:a'"), 0);
  }
  // The sum of indexing times acts as a fingerprint: it stays the same only if no row was
  // rewritten.
  const auto indexed = raw().integer("SELECT sum(indexed_at_ms) FROM runs");

  catalog->replace_remote_source("connection:a", "Laptop", true, {named, remote("k2", "r2")});
  EXPECT_EQ(revision(*catalog), 1u);
  EXPECT_EQ(raw().integer("SELECT sum(indexed_at_ms) FROM runs"), indexed);

  // Disconnected: every activity is forgotten.
  catalog->replace_remote_source("connection:a", "Laptop", false, {named, remote("k2", "r2")});
  EXPECT_EQ(revision(*catalog), 2u);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM runs WHERE activity = 'unknown'"), 2);
  EXPECT_EQ(raw().integer("SELECT is_connected FROM sources WHERE id = 'connection:a'"), 0);

  // Runs without a locator or id are skipped, and so swept.
  catalog->replace_remote_source("connection:a", "Laptop", false, {remote("k1", " "), remote(" ", "x")});
  EXPECT_EQ(raw().integer("SELECT count(*) FROM runs"), 0);
  // The source itself survives, so the count is the local source plus connection:a.
  EXPECT_EQ(catalog->snapshot().sources.size(), 2u);
  EXPECT_EQ(revision(*catalog), 3u);

  // A blank id, a blank name and the local source's id all fail with one message and leave the
  // revision alone.
  for (auto [id, name] : {std::pair{"  ", "n"}, {"connection:a", " "}, {catalog->local_source_id().c_str(), "x"}}) {
    try {
      catalog->replace_remote_source(id, name, true, {});
      ADD_FAILURE() << id;
    } catch (const CatalogError& e) {
      EXPECT_STREQ(e.what(), "run source id and name must not be empty");
    }
  }
  EXPECT_EQ(revision(*catalog), 3u);
}

TEST_F(RemoteTest, RemoteRootsBelongToExistingRemoteSources) {
  catalog->replace_remote_source("connection:a", "Laptop", true, {});
  const std::uint64_t before = revision(*catalog);
  // Blank id, blank path, the local source and a source that does not exist are each refused
  // without writing anything.
  for (auto [id, path] : {std::pair<std::string, std::string>{"  ", "/p"},
                          {"connection:a", "  "},
                          {catalog->local_source_id(), "/p"},
                          {"connection:none", "/p"}}) {
    EXPECT_THROW(catalog->register_remote_root(id, path), CatalogError) << id;
  }
  EXPECT_EQ(revision(*catalog), before);

  // Input is trimmed, and registering the same root again keeps its added time and does not move
  // the revision.
  catalog->register_remote_root(" connection:a ", " /p ");
  const auto added = raw().integer("SELECT added_at_ms FROM run_roots");
  catalog->register_remote_root("connection:a", "/p");
  EXPECT_EQ(revision(*catalog), before + 1);
  EXPECT_EQ(raw().integer("SELECT added_at_ms FROM run_roots"), added);
  EXPECT_EQ(catalog->remote_roots("connection:a"), std::set<std::string>{"/p"});
  // Lookups are not trimmed, so a padded id matches nothing.
  EXPECT_TRUE(catalog->remote_roots(" connection:a").empty());

  catalog->register_local_root(dir.path());
  // Local roots are never listed as remote roots, even under the local source's id.
  EXPECT_TRUE(catalog->remote_roots(catalog->local_source_id()).empty());
}

TEST_F(RemoteTest, RetainClearAndDisconnect) {
  catalog->replace_remote_source("connection:a", "A", true, {remote("k", "r")});
  catalog->replace_remote_source("connection:b", "B", true, {remote("k", "r")});
  catalog->register_remote_root("connection:b", "/p");
  const std::uint64_t before = revision(*catalog);

  // Every remote run's activity becomes unknown; a second call finds nothing to change and does
  // not move the revision.
  catalog->mark_remote_sources_disconnected();
  EXPECT_EQ(revision(*catalog), before + 1);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM runs WHERE activity = 'unknown'"), 2);
  catalog->mark_remote_sources_disconnected();
  EXPECT_EQ(revision(*catalog), before + 1);

  // The list is trimmed, and the empty and unknown ids are ignored; connection:b is dropped
  // together with its runs and roots.
  catalog->retain_remote_sources({"  connection:a  ", "", "connection:zzz"});
  EXPECT_EQ(revision(*catalog), before + 2);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM sources"), 2);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM runs WHERE source_id = 'connection:b'"), 0);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM run_roots"), 0);

  catalog->clear_remote_sources();
  EXPECT_EQ(revision(*catalog), before + 3);
  // Neither call has anything left to remove, so the revision stays put and only the local source
  // remains.
  catalog->clear_remote_sources();
  catalog->retain_remote_sources({});
  EXPECT_EQ(revision(*catalog), before + 3);
  EXPECT_EQ(catalog->snapshot().sources.size(), 1u);
}

}  // namespace
}  // namespace zorvane::run_catalog
