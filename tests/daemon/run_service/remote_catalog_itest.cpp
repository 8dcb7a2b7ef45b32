/*
 * These tests cover the remote run catalogue. remote_runs turns one connection's reported runs
 * into catalogue rows for the given roots. synchronize runs one import cycle of a
 * ConnectionLister's answer into a SQLite RunCatalog. run_remote_catalog repeats such cycles on a
 * timer, logs failures to stderr and can also wake when the session folder changes. The fixture
 * seeds source connection:c1, with root root:a, and connection:gone, and drives coroutines on its
 * own io_context while blocking catalogue work runs on a one-thread pool.
 */
#include "daemon/run_service/remote_catalog.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace zorvane::daemon::run_service {
namespace {

namespace fs = std::filesystem;
using control_plane::Connection;
using run_catalog::RunSummary;
using vocabulary::RunActivity;

// The name "name-"+id and the activity Running are fixed, so a test can tell which report a row
// came from and whether its activity was rewritten.
control_plane::CatalogRunSummary reported(const std::string& id, const std::string& run_id,
                                          const std::string& catalog_id, std::optional<std::string> workspace) {
  control_plane::CatalogRunSummary run;
  run.id = id;
  run.run_id = run_id;
  run.catalog_id = catalog_id;
  run.workspace_id = std::move(workspace);
  run.name = "name-" + id;
  run.activity = vocabulary::RunActivity::Running;
  return run;
}

// The label "Machine "+id is what becomes the source's name. The snapshot is always present here,
// so the tests must reset it explicitly to cover the no-snapshot case.
Connection connection(const std::string& id, bool connected, std::vector<control_plane::CatalogRunSummary> runs) {
  Connection c;
  c.connection_id = id;
  c.label = "Machine " + id;
  c.connected = connected;
  c.snapshot = control_plane::DaemonSnapshot{};
  c.snapshot->runs = std::move(runs);
  return c;
}

// Two reports survive. i1 has its padded ids trimmed. i2 has empty run_id and catalog_id, so both
// fall back to its id "i2". The all-blank report, the root:other one and the one without a
// workspace are dropped.
TEST(RemoteRunsTest, FiltersByRootAndKeysByRunId) {
  const Connection c = connection(
      "c1", true,
      {reported("i1", " r1 ", "cat-1", "root:a"), reported("i2", "", "", "root:a"), reported("  ", " ", " ", "root:a"),
       reported("i4", "r4", "cat-4", "root:other"), reported("i5", "r5", "cat-5", std::nullopt)});

  const std::vector<run_catalog::RunRow> runs = remote_runs(c, {"root:a"});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].run_id, "r1");
  EXPECT_EQ(runs[0].locator, "cat-1");
  EXPECT_EQ(runs[0].root_path, "root:a");
  EXPECT_EQ(runs[0].name, "name-i1");
  EXPECT_EQ(runs[0].activity, RunActivity::Running);
  EXPECT_EQ(runs[1].run_id, "i2");
  EXPECT_EQ(runs[1].locator, "i2");

  Connection offline = c;
  offline.connected = false;
  // A disconnected connection's runs are still listed, but their activity becomes Unknown instead
  // of the reported Running.
  EXPECT_EQ(remote_runs(offline, {"root:a"})[0].activity, RunActivity::Unknown);
  Connection no_snapshot = c;
  no_snapshot.snapshot.reset();
  // Without a snapshot there is nothing to report, so the result is empty.
  EXPECT_TRUE(remote_runs(no_snapshot, {"root:a"}).empty());
}

class RemoteCatalogTest : public ::testing::Test {
 protected:
  // c1 starts under the name "Old" so a rename shows up. connection:gone exists so that a listing
  // without it must remove it.
  RemoteCatalogTest() {
    catalog = run_catalog::RunCatalog::open(dir / "catalog.sqlite3");
    catalog->replace_remote_source("connection:c1", "Old", true, {});
    catalog->register_remote_root("connection:c1", "root:a");
    catalog->replace_remote_source("connection:gone", "Gone", true, {});
  }

  // The snapshot is kept in a member so the returned pointer stays valid until the next call.
  // nullptr means no source with that id.
  const run_catalog::SourceSummary* source(const std::string& id) {
    snapshot = catalog->snapshot();
    for (const auto& s : snapshot.sources) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  // One cycle; its failure is thrown here.
  void sync(ConnectionLister lister) {
    // io.run() returns once this cycle has finished, because nothing else is queued on io.
    // restart() allows the next run(), and get() rethrows the cycle's failure.
    auto done = async::asio::co_spawn(io, synchronize(catalog, revision, pool.get_executor(), std::move(lister)),
                                      async::asio::use_future);
    io.run();
    io.restart();
    done.get();
  }

  // The listing is copied into the lambda, so every call yields the same answer.
  static ConnectionLister listing(std::optional<std::vector<Connection>> connections) {
    return [connections]() -> async::Task<std::optional<std::vector<Connection>>> { co_return connections; };
  }

  zorvane::test::TempDir dir;
  std::shared_ptr<run_catalog::RunCatalog> catalog;
  // The channel starts at 100, so 101 and 102 below count one and two publications.
  RevisionChannel revision{100};
  run_catalog::CatalogSnapshot snapshot;
  async::asio::io_context io;
  async::asio::thread_pool pool{1};
};

// One synchronize cycle replaces the remote sources with the listed connections and publishes
// once. An identical second listing publishes nothing, and a signed-out answer removes every
// remote source.
TEST_F(RemoteCatalogTest, ImportReplacesSourcesAndPublishesOnlyOnChange) {
  const std::vector<Connection> listed = {
      connection("c1", true, {reported("i1", "r1", "cat-1", "root:a"), reported("i2", "r2", "cat-2", "root:b")}),
      connection("c2", false, {reported("i3", "r3", "cat-3", "root:a")})};
  sync(listing(listed));

  // Removing "gone", renaming c1 and adding c2 all happen in one cycle, and together they give one
  // publication.
  EXPECT_EQ(revision.get(), 101u);
  EXPECT_FALSE(source("connection:gone"));
  ASSERT_TRUE(source("connection:c1"));
  EXPECT_EQ(source("connection:c1")->name, "Machine c1");
  EXPECT_FALSE(source("connection:c2")->connected);
  std::vector<std::string> run_ids;
  for (const RunSummary& run : snapshot.runs) run_ids.push_back(run.run_id);
  // c1's root:b run and c2's run are left out. Roots are registered per source, and only c1 has
  // root:a.
  EXPECT_EQ(run_ids, (std::vector<std::string>{"r1"}));

  // The same listing changes nothing and publishes nothing.
  sync(listing(listed));
  EXPECT_EQ(revision.get(), 101u);

  // Signed out: every remote source goes, the local one stays.
  sync(listing(std::nullopt));
  EXPECT_EQ(revision.get(), 102u);
  EXPECT_FALSE(source("connection:c1"));
  EXPECT_TRUE(source(catalog->local_source_id()));
}

// The blank label makes the cycle fail on c2, after c1 was already imported.
TEST_F(RemoteCatalogTest, BlankLabelFailsAfterEarlierSourcesWereImported) {
  Connection blank = connection("c2", true, {});
  blank.label = "  ";
  std::string failure;
  try {
    sync(listing(std::vector<Connection>{connection("c1", true, {}), blank}));
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "run source id and name must not be empty");
  // c1 was renamed and "gone" dropped before the failure: that change is published.
  EXPECT_EQ(source("connection:c1")->name, "Machine c1");
  EXPECT_FALSE(source("connection:c2"));
  EXPECT_EQ(revision.get(), 101u);
}

// c1 is seeded with a Running run. Every lister call throws, and the test checks that the failure
// is logged and that the run is left with an unknown activity.
TEST_F(RemoteCatalogTest, FailedCycleIsLoggedAndMarksSourcesDisconnected) {
  run_catalog::RunRow remote;
  remote.locator = "loc";
  remote.root_path = "root:a";
  remote.run_id = "r1";
  remote.activity = RunActivity::Running;
  catalog->replace_remote_source("connection:c1", "Laptop", true, {remote});
  int calls = 0;
  std::optional<run_catalog::CatalogSnapshot> seen;
  // A second call can only come after the first failure was handled and the retry delay passed.
  // The snapshot is taken then, and io.stop() ends the detached loop.
  ConnectionLister lister = [&]() -> async::Task<std::optional<std::vector<Connection>>> {
    if (++calls == 2) {
      // The first cycle's failure has been handled: look, then end the loop.
      seen = catalog->snapshot();
      io.stop();
    }
    throw util::Error("failed to contact control service: refused");
    // The unreachable co_return makes the lambda a coroutine, so its throw reaches the loop
    // through the task instead of escaping from the call.
    co_return std::nullopt;
  };
  // Both intervals are a millisecond, so the retry follows almost at once.
  const RemoteCatalogTiming quick{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  // stderr is captured to check the log line the loop writes for a failed cycle.
  testing::internal::CaptureStderr();
  async::asio::co_spawn(io, run_remote_catalog(catalog, revision, pool.get_executor(), lister, quick),
                        async::asio::detached);
  io.run();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("zorvane host: remote catalog sync failed: failed to contact control service: refused\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(seen);
  for (const auto& s : seen->sources) {
    if (!s.is_local) {
      EXPECT_FALSE(s.connected) << s.id;
    }
  }
  ASSERT_EQ(seen->runs.size(), 1u);
  // After the failure, the seeded run stays listed with its activity Unknown, and the change was
  // published once.
  EXPECT_EQ(seen->runs[0].activity, RunActivity::Unknown);
  EXPECT_EQ(revision.get(), 101u);
}

// Signed out, the loop waits for the session file's folder instead of cycling: with the next
// timed cycle an hour away, a sign-in is still imported.
TEST_F(RemoteCatalogTest, ASignInIsSeenThroughTheSessionFolder) {
  // The session file's folder must exist before the loop starts, so that it can be watched.
  const fs::path session = dir / "state" / "auth.json";
  fs::create_directories(session.parent_path());
  // The lister reports signed out until the session file appears, and then lists c1.
  ConnectionLister lister = [&]() -> async::Task<std::optional<std::vector<Connection>>> {
    if (!fs::exists(session)) co_return std::nullopt;
    co_return std::vector<Connection>{connection("c1", true, {})};
  };
  // With an hour between timed cycles, only the folder change can bring the second cycle within
  // the test.
  const RemoteCatalogTiming hourly{std::chrono::hours(1), std::chrono::hours(1)};
  async::asio::co_spawn(io, run_remote_catalog(catalog, revision, pool.get_executor(), lister, hourly, session),
                        async::asio::detached);
  // io runs on its own thread so the test thread can poll the catalogue with eventually.
  std::thread loop([this] { io.run(); });

  // Signed out: the first cycle drops the remote sources.
  EXPECT_TRUE(zorvane::test::eventually([&] { return !source("connection:c1") && !source("connection:gone"); }));
  zorvane::test::write_file(session, "{}");
  EXPECT_TRUE(zorvane::test::eventually([&] { return source("connection:c1") != nullptr; }));
  // The loop thread is stopped and joined before the final check, so only this thread reads the
  // catalogue.
  io.stop();
  loop.join();
  EXPECT_EQ(source("connection:c1")->name, "Machine c1");
}

// With no session file, offline_lister answers nullopt. Once any session file exists, it fails
// with util::Error instead.
TEST_F(RemoteCatalogTest, OfflineListerReportsSignedOutOrUnreachable) {
  const daemon_api::paths::DaemonPaths paths =
      daemon_api::paths::DaemonPaths::from_roots(dir / "runtime", dir / "state");
  ConnectionLister lister = offline_lister(paths);
  auto signed_out = async::asio::co_spawn(io, lister(), async::asio::use_future);
  io.run();
  io.restart();
  EXPECT_FALSE(signed_out.get());

  zorvane::test::write_file(paths.auth(), "{}");
  auto signed_in = async::asio::co_spawn(io, lister(), async::asio::use_future);
  io.run();
  io.restart();
  EXPECT_THROW(signed_in.get(), util::Error);
}

}  // namespace
}  // namespace zorvane::daemon::run_service
