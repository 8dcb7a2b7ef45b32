/*
 * Integration tests of the run service's catalog view on ServiceFixture, with async tasks driven
 * to completion by run(). After open(), the service's revision starts at the catalog snapshot's
 * own revision, and each publication raises it by one. Registering and unregistering a run
 * switches its projected activity. Local roots are scanned as soon as they are added, listed
 * canonically and removed again. Run files resolve only for local entries. Remote root
 * registration publishes every time, and subscribers wake with the new revision.
 */
#include "service_fixture.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

namespace zorvane::daemon::run_service::test {
namespace {

namespace fs = std::filesystem;
using run_catalog::CatalogSnapshot;
using run_catalog::RunSummary;
using vocabulary::RunActivity;

// Linear search by run id. It returns a pointer into snapshot.runs, valid only while that snapshot
// lives, or null when the run is absent.
const RunSummary* find_run(const CatalogSnapshot& snapshot, const std::string& run_id) {
  for (const RunSummary& run : snapshot.runs) {
    if (run.run_id == run_id) return &run;
  }
  return nullptr;
}

class CatalogViewTest : public ServiceFixture {
 protected:
  // Runs the task through the fixture and returns the text of the util::Error it throws.
  template <class T>
  std::string error_of(async::Task<T> task) {
    return zorvane::test::expect_error<util::Error>([&] { run(std::move(task)); });
  }
};

TEST_F(CatalogViewTest, RevisionStartsAtTheCatalogsAndActivityFollowsRegistration) {
  // Indexed by the monitor's first pass, which publishes once.
  const fs::path run_file = write_run(runs_dir / "one", "run-1");
  write_run(runs_dir / "two", "run-2");
  open();
  // The monitor's first pass has already published, so the service revision and the catalog
  // revision agree.
  const std::uint64_t start = service->revision();
  EXPECT_EQ(start, service->catalog()->snapshot().revision);

  CatalogSnapshot snapshot = run(service->projected_snapshot());
  EXPECT_EQ(snapshot.revision, start);
  ASSERT_TRUE(find_run(snapshot, "run-1"));
  EXPECT_EQ(find_run(snapshot, "run-1")->activity, RunActivity::Inactive);

  // Registering run-1 makes it Running and publishes once (start + 1) while run-2 stays Inactive.
  // Unregistering by file publishes again (start + 2).
  run(service->register_run(request("run-1", run_file)));
  snapshot = run(service->projected_snapshot());
  EXPECT_EQ(snapshot.revision, start + 1);
  EXPECT_EQ(find_run(snapshot, "run-1")->activity, RunActivity::Running);
  EXPECT_EQ(find_run(snapshot, "run-2")->activity, RunActivity::Inactive);

  run(service->unregister(run_file));
  snapshot = run(service->projected_snapshot());
  EXPECT_EQ(snapshot.revision, start + 2);
  EXPECT_EQ(find_run(snapshot, "run-1")->activity, RunActivity::Inactive);
}

TEST_F(CatalogViewTest, FreshServiceWithoutRunsStartsAtTheCatalogRevision) {
  open();
  EXPECT_EQ(run(service->projected_snapshot()).revision, service->catalog()->snapshot().revision);
}

TEST_F(CatalogViewTest, LocalRootsAreAddedAndRemoved) {
  open();
  const fs::path extra = dir / "extra";
  write_run(extra / "x", "run-x");
  std::uint64_t revision = service->revision();

  // Adding scans at once: the run is in the answer.
  const CatalogSnapshot added = run(service->mutate_local_root(extra, RootChange::Add));
  // Adding a root publishes exactly once.
  EXPECT_EQ(added.revision, revision + 1);
  EXPECT_TRUE(find_run(added, "run-x"));
  // The monitor still rescans after the roots changed; it finds nothing new to publish.
  wait_passes(2);
  CatalogSnapshot snapshot = run(service->projected_snapshot());
  ASSERT_TRUE(find_run(snapshot, "run-x"));
  // The rescan found nothing new, so no further publication happened.
  EXPECT_EQ(snapshot.revision, revision + 1);

  std::vector<vocabulary::RunRoot> roots = run(service->local_roots());
  // Roots come back in the order they were added, as canonical paths. The configured runs
  // directory carries the catalog's local source id.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].path, fs::canonical(runs_dir).string());
  EXPECT_EQ(roots[1].path, fs::canonical(extra).string());
  EXPECT_EQ(roots[0].source_id, service->catalog()->local_source_id());

  snapshot = run(service->mutate_local_root(extra, RootChange::Remove));
  EXPECT_FALSE(find_run(snapshot, "run-x"));
  EXPECT_EQ(run(service->local_roots()).size(), 1u);

  // rfind with position 0 checks a prefix: the message starts with this text followed by the path.
  EXPECT_EQ(error_of(service->mutate_local_root(dir / "missing", RootChange::Add))
                .rfind("run root must be an accessible directory: ", 0),
            0u);
  fs::create_directory_symlink(extra, dir / "extra-link");
  // A symlinked directory is stored under its canonical target.
  EXPECT_EQ(run(service->add_local_root(dir / "extra-link")), fs::canonical(extra));
}

TEST_F(CatalogViewTest, ResolvesOnlyRunsOfThisMachine) {
  const fs::path run_file = write_run(runs_dir / "one", "run-1");
  open();
  const CatalogSnapshot snapshot = run(service->projected_snapshot());
  ASSERT_TRUE(find_run(snapshot, "run-1"));
  EXPECT_EQ(run(service->resolve_run_file(find_run(snapshot, "run-1")->catalog_id)), fs::canonical(run_file));

  // A remote row gets a catalog id but no local file, so resolving it fails with the same text as
  // an unknown id.
  run_catalog::RunRow remote;
  remote.locator = "loc";
  remote.root_path = "root:abc";
  remote.run_id = "remote-1";
  service->catalog()->replace_remote_source("connection:c1", "Laptop", true, {remote});
  const CatalogSnapshot with_remote = run(service->projected_snapshot());
  ASSERT_TRUE(find_run(with_remote, "remote-1"));
  EXPECT_EQ(error_of(service->resolve_run_file(find_run(with_remote, "remote-1")->catalog_id)),
            "run is no longer available on this machine");
  EXPECT_EQ(error_of(service->resolve_run_file("no-such-id")), "run is no longer available on this machine");
}

TEST_F(CatalogViewTest, RemoteRootRegistrationAlwaysPublishes) {
  open();
  service->catalog()->replace_remote_source("connection:c1", "Laptop", true, {});
  const std::uint64_t before = service->revision();
  // The second, identical registration still publishes, giving before + 2.
  run(service->register_remote_root("connection:c1", "root:abc"));
  run(service->register_remote_root("connection:c1", "root:abc"));
  EXPECT_EQ(service->revision(), before + 2);
  // The unknown connection fails and publishes nothing, so the revision stays at before + 2.
  EXPECT_EQ(error_of(service->register_remote_root("connection:unknown", "root:abc")),
            "run source id and name must not be empty");
  EXPECT_EQ(service->revision(), before + 2);
}

TEST_F(CatalogViewTest, SubscribersWakeAtTheNextPublication) {
  open();
  RevisionChannel::Receiver receiver = service->subscribe();
  const std::uint64_t before = service->revision();
  // The waiter runs as a future on the fixture's io context. The 50 ms timeout shows it is still
  // waiting until bump() publishes before + 1.
  auto waiter = async::asio::co_spawn(io, receiver.changed(), async::asio::use_future);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  service->bump();
  EXPECT_EQ(waiter.get(), before + 1);
}

}  // namespace
}  // namespace zorvane::daemon::run_service::test
