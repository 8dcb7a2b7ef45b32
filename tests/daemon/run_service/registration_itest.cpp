/*
 * Integration tests of run registration through RunService, built on ServiceFixture. Every
 * RegistrationTest opens the service in SetUp, writes run.json files with write_run and registers
 * them on the fixture's event loop. The tests check refusal texts, the revision counter and the
 * runs file persisted at paths.runs(). The revision counts publications: each accepted change
 * raises it by one, and a request that changes nothing leaves it as it was. ReopenTest opens the
 * service itself, so it can check that registrations survive a restart and that a corrupt runs
 * file stops the open.
 */
#include "daemon/catalog/process.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "persistence/state_file.hpp"
#include "service_fixture.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <signal.h>
#include <sys/stat.h>

namespace zorvane::daemon::run_service::test {
namespace {

namespace fs = std::filesystem;
using daemon_api::protocol::RegisterRunRequest;
using daemon_api::protocol::RunDescriptor;

class RegistrationTest : public ServiceFixture {
 protected:
  // Opening in SetUp means the monitor's first pass is already done, so any revision read in a
  // test body is stable before that test changes anything.
  void SetUp() override { open(); }

  // The failure text of a registration, or "" when it succeeded.
  std::string refusal(RegisterRunRequest r) {
    // run() rethrows the task's exception through its future. Only util::Error becomes text here,
    // and any other exception still fails the test.
    try {
      run(service->register_run(std::move(r)));
      return "";
    } catch (const util::Error& e) {
      return e.what();
    }
  }

  // read_json's result is dereferenced directly, so this may be called only after at least one
  // save has written the runs file.
  catalog::ActiveRunRegistry saved() { return *persistence::read_json<catalog::ActiveRunRegistry>(paths.runs()); }
};

// The cases run in sequence against one service. Each request carries a single fault, so the first
// check it meets is the one that refuses it, and the order of the checks shows in the expected
// texts.
TEST_F(RegistrationTest, RefusesBadRequestsInOrder) {
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  // The file's id carries surrounding spaces. Below, the request "run-s" fails the identity check
  // for this file, while "  run-s  " is accepted.
  write_run(dir / "w" / "spaced", "  run-s  ");
  // This file exists, so the request for it is refused on its name, not on a missing file.
  zorvane::test::write_file(dir / "w" / "a" / "run.json.tmp", "{}");
  zorvane::test::write_file(dir / "w" / "other" / "manifest.json", "{}");
  zorvane::test::write_file(dir / "w" / "foreign" / "run.json",
                            R"({"schema": "other.run", "schema_version": 2, "id": "run-f"})");
  fs::create_symlink(run_file, dir / "w" / "a-link.json");

  // Everything but the parent is a valid registration of run-a, so these requests reach the parent
  // checks.
  auto with_parent = [&](const fs::path& parent) {
    RegisterRunRequest r = request("run-a", run_file);
    r.parent_run_file = parent;
    return r;
  };
  struct Case {
    RegisterRunRequest request;
    std::string error;  // a prefix
  };
  // A blank id counts as empty. The "." in a/./run.json resolves to run-a's own file, so it counts
  // as its own parent. run-p is written but never registered, and the foreign file fails identity
  // because of its schema, not its id.
  const Case cases[] = {
      {request("   ", run_file), "run id must not be empty"},
      {request("run-a", "relative/run.json"), "run file must be an absolute path ending in run.json"},
      {request("run-a", dir / "w" / "a" / "run.json.tmp"), "run file must be an absolute path ending in run.json"},
      {request("run-a", dir / "missing" / "run.json"), "failed to resolve run manifest: No such file or directory"},
      {request("run-b", run_file), "run file identity does not match the registration"},
      {request("run-s", dir / "w" / "spaced" / "run.json"), "run file identity does not match the registration"},
      {request("run-f", dir / "w" / "foreign" / "run.json"), "run file identity does not match the registration"},
      {with_parent(dir / "nowhere" / "run.json"), "failed to resolve parent run manifest: No such file"},
      {with_parent(dir / "w" / "other" / "manifest.json"), "parent run file must end in run.json"},
      {with_parent(dir / "w" / "a" / "." / "run.json"), "a run cannot be its own parent"},
      {with_parent(write_run(dir / "w" / "p", "run-p")), "parent run must be registered before its child"},
      {request("  run-s  ", dir / "w" / "spaced" / "run.json"), ""},
  };
  for (const Case& c : cases) {
    // An empty prefix matches any text, so the final case's success is shown only by the
    // active-run count below.
    EXPECT_EQ(refusal(c.request).substr(0, c.error.size()), c.error) << c.request.run_file;
  }
  // Only the last one got in: one registration, one publication.
  EXPECT_EQ(run(service->active_runs()).size(), 1u);
}

// The run file is registered through a directory symlink and then again under a new id, to show
// that entries are keyed by the canonical file.
TEST_F(RegistrationTest, StoresTheCanonicalFileAndReplacesRegistrationsOfTheSameFile) {
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  // Every path under dir/alias resolves into dir/w, so registering through it must store the
  // canonical path instead.
  fs::create_directory_symlink(dir / "w", dir / "alias");
  const std::uint64_t before = service->revision();

  const RunDescriptor first = run(service->register_run(request("run-a", dir / "alias" / "a" / "run.json")));
  EXPECT_EQ(first.run_file, fs::canonical(run_file).string());
  // The active run id is derived from the run file, not from the run id. That is why the
  // re-registration below under "run-a2" keeps the same active id.
  EXPECT_EQ(first.active_run_id, daemon_api::protocol::active_run_id_for_file(run_file));
  EXPECT_EQ(service->revision(), before + 1);

  // The same run.json is rewritten with a new id before it is registered again, so the identity
  // check passes for "run-a2".
  write_run(dir / "w" / "a", "run-a2");
  const RunDescriptor second = run(service->register_run(request("run-a2", run_file)));
  EXPECT_EQ(second.active_run_id, first.active_run_id);
  EXPECT_EQ(service->revision(), before + 2);

  const catalog::ActiveRunRegistry file = saved();
  // The second registration replaced the first instead of adding to it, and the stored revision
  // counts both saves.
  EXPECT_EQ(file.runs.size(), 1u);
  ASSERT_EQ(file.history.size(), 1u);
  EXPECT_EQ(file.history[0].id, "run-a2");
  EXPECT_EQ(file.revision, 2u);
  // 07777 keeps only the permission bits, and 0600 means read and write for the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(paths.runs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A child run nested inside its parent's folder is registered after the parent and must link to
// the parent's active id. The test then looks both runs up by either id.
TEST_F(RegistrationTest, ChildNamesItsRegisteredParent) {
  const fs::path parent = write_run(dir / "w" / "p", "run-p");
  const fs::path child = write_run(dir / "w" / "p" / "nested", "run-c");
  const RunDescriptor p = run(service->register_run(request("run-p", parent)));
  RegisterRunRequest r = request("run-c", child);
  r.parent_run_file = parent;
  const RunDescriptor c = run(service->register_run(r));
  EXPECT_EQ(c.parent_active_run_id, p.active_run_id);

  // find accepts either a run id or an active run id, and gives an empty result for an unknown
  // one.
  EXPECT_EQ(run(service->find("run-c"))->active_run_id, c.active_run_id);
  EXPECT_EQ(run(service->find(p.active_run_id))->id, "run-p");
  EXPECT_FALSE(run(service->find("nobody")));
  EXPECT_EQ(run(service->active_run_file(c.active_run_id)), c.run_file);
}

// Each request that removes nothing returns false and leaves the revision alone. Only the single
// real removal publishes.
TEST_F(RegistrationTest, UnregisterPublishesOnlyWhenSomethingWasRemoved) {
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  run(service->register_run(request("run-a", run_file)));
  const std::uint64_t before = service->revision();

  EXPECT_FALSE(run(service->unregister(std::nullopt)));
  EXPECT_EQ(service->revision(), before);
  EXPECT_TRUE(run(service->unregister(run_file)));
  EXPECT_EQ(service->revision(), before + 1);
  EXPECT_FALSE(run(service->unregister(run_file)));
  EXPECT_FALSE(run(service->remove("active:unknown")));
  EXPECT_EQ(service->revision(), before + 1);

  // The removed run is gone from the active list but still kept in the history.
  const catalog::ActiveRunRegistry file = saved();
  EXPECT_TRUE(file.runs.empty());
  EXPECT_EQ(file.history.size(), 1u);
}

// The registered process is killed and reaped, and then the daemon's housekeeping step is done by
// hand. Only the dead run is removed, with one publication, and later calls that remove nothing do
// not publish.
TEST_F(RegistrationTest, RunsWhoseProcessEndedAreDropped) {
  // kill_on_drop ends sleep if an assertion returns before the explicit kill below.
  util::Child sleeper = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  const fs::path alive_file = write_run(dir / "w" / "alive", "run-alive");
  const fs::path dead_file = write_run(dir / "w" / "dead", "run-dead");
  run(service->register_run(request("run-alive", alive_file)));
  RegisterRunRequest dead = request("run-dead", dead_file);
  // Only this run's target names the sleeper. The other run's target, set by request(), is the
  // test process itself, which stays alive.
  dead.target = daemon_api::protocol::ProcessTarget{static_cast<std::uint32_t>(sleeper.pid()), 0};
  run(service->register_run(dead));

  ::kill(sleeper.pid(), SIGKILL);
  // wait() collects the killed child, so no unreaped process is left under that pid.
  sleeper.wait();
  const std::uint64_t before = service->revision();

  // What the daemon's housekeeping does with process targets.
  std::vector<std::string> ended;
  for (const RunDescriptor& d : run(service->active_runs())) {
    // std::get throws unless the target is a ProcessTarget. Every run registered here got one from
    // request().
    if (!catalog::process_is_alive(std::get<daemon_api::protocol::ProcessTarget>(d.target)))
      ended.push_back(d.active_run_id);
  }
  ASSERT_EQ(ended.size(), 1u);
  run(service->remove_many(ended));

  EXPECT_EQ(service->revision(), before + 1);
  const std::vector<RunDescriptor> left = run(service->active_runs());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "run-alive");
  EXPECT_EQ(saved().runs.size(), 1u);

  // Nothing left to remove: no write, no publication.
  run(service->remove_many(ended));
  run(service->remove_many({}));
  EXPECT_EQ(service->revision(), before + 1);
}

// A directory in place of the runs file makes the save fail. The registration is refused and the
// revision stays, yet active_runs still reports the run.
TEST_F(RegistrationTest, FailedSaveKeepsTheChangeUnpublished) {
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  // A directory where runs.json should be makes the rename fail.
  fs::create_directories(paths.runs() / "blocker");
  const std::uint64_t before = service->revision();
  EXPECT_NE(refusal(request("run-a", run_file)), "");
  EXPECT_EQ(service->revision(), before);
  EXPECT_EQ(run(service->active_runs()).size(), 1u);
}

// ReopenTest has no SetUp that opens, so each test decides when, and whether, the service is
// opened.
class ReopenTest : public ServiceFixture {};

TEST_F(ReopenTest, RegistrationsSurviveARestart) {
  open();
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  run(service->register_run(request("run-a", run_file)));
  // Dropping the service before the second open makes it load its state from the runs file on
  // disk.
  service.reset();

  open();
  const std::vector<RunDescriptor> runs = run(service->active_runs());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, "run-a");
}

TEST_F(ReopenTest, UnreadableRunsFileStopsTheOpen) {
  // The JSON lacks its closing brace, so loading the catalog fails while open() is still running.
  zorvane::test::write_file(paths.runs(), "{\"revision\": 1");
  try {
    open();
    FAIL() << "opened";
  } catch (const util::Error& e) {
    // rfind with a start position of 0 returns 0 only when the text begins with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("failed to load run catalog: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zorvane::daemon::run_service::test
