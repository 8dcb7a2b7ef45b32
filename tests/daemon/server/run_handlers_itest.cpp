/*
 * Integration tests of the run handlers against a live run service. Each test opens the fixture,
 * then calls handlers through run() or spawns them on io as futures. It checks the answers against
 * the service's revision counter, the decoded catalog snapshot and the registry file under the
 * state root. A revision is read before an action so the test can assert the exact number of
 * changes afterwards. wait_passes lets the monitor's rescans after a roots change finish before
 * the next revision is read.
 */
#include "json/codec.hpp"
#include "persistence/state_file.hpp"
#include "run_handlers_fixture.hpp"
#include "util/process.hpp"

#include <chrono>
#include <future>

namespace zorvane::daemon::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using run_catalog::CatalogSnapshot;
using vocabulary::RunActivity;

class RunHandlersTest : public RunHandlersFixture {
 protected:
  // Dumps the answer's JSON value and decodes it as a CatalogSnapshot, so the checks below work on
  // typed fields rather than raw JSON.
  CatalogSnapshot snapshot_of(const HandlerResult& result) {
    const daemon_api::protocol::CatalogSnapshotJson answered =
        answer<daemon_api::protocol::CatalogSnapshotJson>(result);
    return json::decode<CatalogSnapshot>(answered.value.dump());
  }

  CatalogSnapshot get_catalog() { return snapshot_of(run(handle_get_run_catalog(state))); }

  // Returns nullopt when no summary has the id, which lets a test tell a run missing from the
  // catalog apart from one with any activity.
  static std::optional<RunActivity> activity_of(const CatalogSnapshot& snapshot, const std::string& run_id) {
    for (const run_catalog::RunSummary& run : snapshot.runs) {
      if (run.run_id == run_id) return run.activity;
    }
    return std::nullopt;
  }

  // Keeps only each root's path from the list-roots answer, in the order the answer gives them.
  std::vector<std::string> local_roots() {
    std::vector<std::string> paths;
    for (const vocabulary::RunRoot& root :
         answer<daemon_api::protocol::ListRunRootsResponse>(run(handle_list_run_roots(state))).roots) {
      paths.push_back(root.path);
    }
    return paths;
  }

  static daemon_api::protocol::AddRunRoot add_root(const fs::path& path) {
    return daemon_api::protocol::AddRunRoot{{path}};
  }
  static daemon_api::protocol::RemoveRunRoot remove_root(const fs::path& path) {
    return daemon_api::protocol::RemoveRunRoot{{path}};
  }
};

TEST_F(RunHandlersTest, RunsWhoseProcessEndedAreDroppedFromTheRegistryAndTheCatalog) {
  const fs::path run_file = write_run(runs_dir / "one", "run-1");
  open();
  util::Command sleeper("sleep");
  sleeper.arg("60").kill_on_drop(util::KillOnDrop::Process);
  util::Child child = sleeper.spawn();
  // The sleeping child's pid becomes the run's target, so the run counts as alive for as long as
  // the child sleeps.
  const daemon_api::protocol::RunTarget target =
      daemon_api::protocol::ProcessTarget{static_cast<std::uint32_t>(child.pid()), 0};
  answer<daemon_api::protocol::RunResponse>(run(handle_register_run(state, registration("run-1", run_file, target))));

  // Alive: a refresh changes nothing and publishes nothing.
  const std::uint64_t revision = state->run_service->revision();
  run(refresh_runs(state));
  EXPECT_EQ(state->run_service->revision(), revision);
  EXPECT_EQ(activity_of(get_catalog(), "run-1"), RunActivity::Running);

  // Killing and reaping the child leaves the registered pid with no process behind it, and the
  // next refresh must notice that.
  child.kill();
  child.wait();
  // Two refreshes deciding about the same run at once both succeed.
  auto first = async::asio::co_spawn(io, refresh_runs(state), async::asio::use_future);
  auto second = async::asio::co_spawn(io, refresh_runs(state), async::asio::use_future);
  // get() rethrows any exception the refresh threw, so a clash between the two concurrent
  // refreshes would fail the test here.
  first.get();
  second.get();

  const CatalogSnapshot after = get_catalog();
  EXPECT_EQ(activity_of(after, "run-1"), RunActivity::Inactive);
  // Exactly one step: the two refreshes together publish the drop once, so a revision of 5 before
  // the kill becomes 6, not 7.
  EXPECT_EQ(after.revision, revision + 1);
  // The drop reaches disk too: the active-run registry file is empty, and list-runs keeps run-1
  // only in its history.
  EXPECT_TRUE(persistence::read_json<catalog::ActiveRunRegistry>(paths.runs())->runs.empty());
  const auto listed = answer<daemon_api::protocol::ListRunsResponse>(run(handle_list_runs(state)));
  EXPECT_TRUE(listed.runs.empty());
  ASSERT_EQ(listed.history.size(), 1u);
  EXPECT_EQ(listed.history[0].id, "run-1");
}

TEST_F(RunHandlersTest, GetRunCatalogAnswersTheServicesRevision) {
  open();
  const daemon_api::protocol::CatalogSnapshotJson first =
      answer<daemon_api::protocol::CatalogSnapshotJson>(run(handle_get_run_catalog(state)));
  // The answer's revision is compared with the service's live counter right after the answer is
  // read.
  EXPECT_EQ(first.revision(), state->run_service->revision());

  // A registration changes only the registry, and the answer's revision moves with it.
  answer<daemon_api::protocol::RunResponse>(
      run(handle_register_run(state, registration("run-2", write_run(dir / "w", "run-2")))));
  const daemon_api::protocol::CatalogSnapshotJson second =
      answer<daemon_api::protocol::CatalogSnapshotJson>(run(handle_get_run_catalog(state)));
  EXPECT_EQ(second.revision(), state->run_service->revision());
  // The step is exactly one: if the first answer said r, the answer after registering run-2 says
  // r+1.
  EXPECT_EQ(second.revision(), *first.revision() + 1);
}

TEST_F(RunHandlersTest, WatchAnswersAtOnceForAnOldRevisionAndOtherwiseAtTheNextChange) {
  open();
  const std::uint64_t current = state->run_service->revision();
  // A watch from a revision that differs from the current one (here current+5) answers at once,
  // and the snapshot it returns carries the current revision.
  EXPECT_EQ(snapshot_of(run(handle_watch_run_catalog(state, {current + 5}))).revision, current);

  auto watch = [&] {
    return async::asio::co_spawn(io, handle_watch_run_catalog(state, {current}), async::asio::use_future);
  };
  auto waiting = watch();
  // No answer within 100ms shows that the watcher is parked on the current revision.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  fs::create_directories(dir / "extra");
  // Adding a root raises the revision, and that releases the parked watcher.
  snapshot_of(run(handle_add_run_root(state, add_root(dir / "extra"))));
  const CatalogSnapshot woken = snapshot_of(waiting.get());
  EXPECT_GT(woken.revision, current);
  // Lets the monitor's rescans from the roots change settle, so they do not move the revision
  // during the next watch.
  wait_passes(2);

  // A change of the registry alone wakes watchers too.
  const std::uint64_t now = state->run_service->revision();
  auto waiting_again = async::asio::co_spawn(io, handle_watch_run_catalog(state, {now}), async::asio::use_future);
  EXPECT_EQ(waiting_again.wait_for(100ms), std::future_status::timeout);
  answer<daemon_api::protocol::RunResponse>(
      run(handle_register_run(state, registration("run-3", write_run(dir / "w", "run-3")))));
  // now+1 shows that the registration alone is the one change this watcher saw.
  EXPECT_EQ(snapshot_of(waiting_again.get()).revision, now + 1);
}

TEST_F(RunHandlersTest, LocalRootsAreAddedListedAndRemoved) {
  open();
  const fs::path extra = dir / "extra";
  fs::create_directories(extra);
  // The symlink checks that a root added through a link is stored and listed under its canonical
  // target.
  fs::create_directory_symlink(extra, dir / "extra-link");
  // At first the fixture's runs directory is the only root, and it is listed in canonical form.
  EXPECT_EQ(local_roots(), std::vector<std::string>{fs::canonical(runs_dir).string()});

  const std::uint64_t before = state->run_service->revision();
  const CatalogSnapshot added = snapshot_of(run(handle_add_run_root(state, add_root(dir / "extra-link"))));
  EXPECT_EQ(added.revision, before + 1);
  wait_passes(2);
  EXPECT_EQ(local_roots(), (std::vector<std::string>{fs::canonical(runs_dir).string(), fs::canonical(extra).string()}));

  // Removing by the real directory removes the root that was added through the link, because both
  // paths resolve to the same canonical path.
  snapshot_of(run(handle_remove_run_root(state, remove_root(extra))));
  EXPECT_EQ(local_roots(), std::vector<std::string>{fs::canonical(runs_dir).string()});

  zorvane::test::write_file(dir / "plain-file", "x");
  // A missing path and a regular file are both refused with the same code and message prefix;
  // rfind(prefix, 0) == 0 checks for that prefix.
  for (const fs::path& bad : {dir / "missing", dir / "plain-file"}) {
    const HandlerResult result = run(handle_add_run_root(state, add_root(bad)));
    EXPECT_EQ(describe(result).rfind("invalid_run_root: run root must be an accessible directory: ", 0), 0u)
        << describe(result);
  }
  // The refused additions leave the root count at one.
  EXPECT_EQ(local_roots().size(), 1u);
}

TEST_F(RunHandlersTest, AddedRootsRunsAreInTheAnswerAndTheNextCatalog) {
  open();
  const fs::path extra = dir / "extra";
  // One run sits several directories deep, and one run.json holds only "{". The expected count of
  // two means the deep run is found and the broken file is skipped.
  write_run(extra / "a", "run-a");
  write_run(extra / "deep" / "er" / "b", "run-b");
  fs::create_directories(extra / "broken");
  zorvane::test::write_file(extra / "broken" / "run.json", "{");

  const CatalogSnapshot added = snapshot_of(run(handle_add_run_root(state, add_root(extra))));
  // The add answer and a fresh catalog read have to agree on the same two runs.
  for (const CatalogSnapshot& snapshot : {added, get_catalog()}) {
    EXPECT_TRUE(activity_of(snapshot, "run-a").has_value());
    EXPECT_TRUE(activity_of(snapshot, "run-b").has_value());
    EXPECT_EQ(snapshot.runs.size(), 2u);
  }
}

TEST_F(RunHandlersTest, RemoteRootsNeedAKnownSourceAndAreNotListedAsLocal) {
  open();
  // A source id the catalog does not know yet is refused.
  EXPECT_EQ(describe(run(handle_add_remote_run_root(state, {"connection:unknown", "root:abc"}))),
            "invalid_remote_run_root: run source id and name must not be empty");

  // Registers the source connection:c1 in the catalog, so the same request succeeds afterwards.
  state->run_service->catalog()->replace_remote_source("connection:c1", "Laptop", true, {});
  const std::uint64_t before = state->run_service->revision();
  const CatalogSnapshot snapshot = snapshot_of(run(handle_add_remote_run_root(state, {"connection:c1", "root:abc"})));
  EXPECT_EQ(snapshot.revision, before + 1);
  bool remote_root = false;
  // Looks through the snapshot's roots for one that belongs to the remote source.
  for (const vocabulary::RunRoot& root : snapshot.roots) remote_root |= root.source_id == "connection:c1";
  EXPECT_TRUE(remote_root);
  // The remote root does not show up among the local roots, which still hold only the runs
  // directory.
  EXPECT_EQ(local_roots().size(), 1u);
}

}  // namespace
}  // namespace zorvane::daemon::server::test
