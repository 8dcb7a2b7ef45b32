/*
 * Tests the run registration functions against in-memory fakes. FakeRegistrar hands out
 * FakeConnections that all write into one FakeDaemon, which records each method sent, the JSON
 * body of each register and unregister request, and whether a start happened. connect_or_start
 * marks the daemon running, while connect fails unless it already runs, so a test can tell which
 * path a function took. list_runs reports the ids in `active`, and register_run throws `refusal`
 * when that is set.
 */
#include "daemon_api/client/run_registration.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::client {
namespace {

namespace fs = std::filesystem;

// A daemon stand-in that records what it is sent.
struct FakeDaemon {
  // Set only by connect_or_start and never cleared.
  bool running = false;
  // The active_run_id values that list_runs reports.
  std::vector<std::string> active;
  // The method names, in the order they were called.
  std::vector<std::string> sent;
  // Only register and unregister requests add a body here.
  std::vector<std::string> bodies;
  std::string refusal;  // the message of an `error` answer, when set
};

class FakeConnection : public DaemonRunConnection {
 public:
  explicit FakeConnection(FakeDaemon& daemon) : daemon_(daemon) {}
  protocol::ListRunsResponse list_runs() override {
    daemon_.sent.push_back("list_runs");
    protocol::ListRunsResponse response;
    // Only active_run_id is filled in each descriptor.
    for (const std::string& id : daemon_.active) response.runs.push_back(protocol::RunDescriptor{.active_run_id = id});
    return response;
  }
  protocol::RunResponse register_run(protocol::RegisterRunRequest request) override {
    daemon_.sent.push_back("register_run");
    daemon_.bodies.push_back(json::to_compact(request));
    // The body is recorded before the throw, so a refused request still appears in `bodies`.
    if (!daemon_.refusal.empty()) throw util::Error(daemon_.refusal);
    return protocol::RunResponse{};
  }
  protocol::UnregisterRunResponse unregister_run(protocol::UnregisterRunRequest request) override {
    daemon_.sent.push_back("unregister_run");
    daemon_.bodies.push_back(json::to_compact(request));
    // Always reports nothing removed.
    return protocol::UnregisterRunResponse{.removed = false};
  }

 private:
  FakeDaemon& daemon_;
};

class FakeRegistrar : public RunRegistrar {
 public:
  explicit FakeRegistrar(FakeDaemon& daemon) : daemon_(daemon) {}
  std::unique_ptr<DaemonRunConnection> connect_or_start() override {
    daemon_.running = true;
    return std::make_unique<FakeConnection>(daemon_);
  }
  std::unique_ptr<DaemonRunConnection> connect() override {
    if (!daemon_.running) throw util::Error("failed to connect to daemon: No such file or directory (os error 2)");
    return std::make_unique<FakeConnection>(daemon_);
  }

 private:
  FakeDaemon& daemon_;
};

const protocol::RunTarget kTarget = protocol::ProcessTarget{.pid = 42, .start_time = 0};

TEST(RunRegistry, RegisterStartsTheDaemonAndSendsTheRequest) {
  FakeDaemon daemon;
  FakeRegistrar registrar(daemon);
  register_run(registrar, "r1", "/runs/r1/run.json", kTarget, std::nullopt);
  EXPECT_TRUE(daemon.running);
  EXPECT_EQ(daemon.sent, (std::vector<std::string>{"register_run"}));
  // With no parent, the body has no parent_run_file key at all.
  EXPECT_EQ(
      daemon.bodies[0],
      R"({"id":"r1","run_file":"/runs/r1/run.json","target":{"kind":"process","target":{"pid":42,"start_time":0}}})");

  register_run(registrar, "r2", "/runs/r2/run.json", kTarget, fs::path("/runs/r1/\xFF.json"));
  // The path byte that is not valid UTF-8 comes out as the replacement character's encoding in the
  // JSON.
  EXPECT_NE(daemon.bodies[1].find("\"parent_run_file\":\"/runs/r1/\xEF\xBF\xBD.json\""), std::string::npos);
}

TEST(RunRegistry, RegisterIfAbsentSkipsAnActiveRunFile) {
  zorvane::test::TempDir dir;
  zorvane::test::write_file(dir / "run/run.json", "{}");
  fs::create_symlink(dir / "run", dir / "alias");
  FakeDaemon daemon;
  // The second active id is the one for the real file, while the request below names it through
  // the directory link.
  daemon.active = {"active:other", protocol::active_run_id_for_file(dir / "run/run.json")};
  FakeRegistrar registrar(daemon);
  // Another spelling of the same file is recognised through the canonical path.
  EXPECT_FALSE(register_run_if_absent(registrar, "r", dir / "alias/run.json", kTarget, std::nullopt));
  // Finding the file active sends only list_runs, with no register_run.
  EXPECT_EQ(daemon.sent, (std::vector<std::string>{"list_runs"}));
  EXPECT_TRUE(register_run_if_absent(registrar, "r", dir / "other/run.json", kTarget, std::nullopt));
  // A file that is not active is listed first and then registered.
  EXPECT_EQ(daemon.sent, (std::vector<std::string>{"list_runs", "list_runs", "register_run"}));
  register_run(registrar, "r", dir / "alias/run.json", kTarget, std::nullopt);
  EXPECT_EQ(daemon.sent.back(), "register_run");
  // register_run skips the active check and sends the path without resolving it.
  EXPECT_NE(daemon.bodies.back().find((dir / "alias/run.json").string()), std::string::npos)
      << "the request carries the path as given";
}

TEST(RunRegistry, FailuresComeBackAsTheirMessage) {
  FakeDaemon daemon;
  FakeRegistrar registrar(daemon);
  try {
    // unregister only connects, so with no daemon running it fails with the connect error.
    unregister_run(registrar, "r", "/runs/r/run.json");
    FAIL() << "unregister must not start a daemon";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "failed to connect to daemon: No such file or directory (os error 2)");
  }
  EXPECT_FALSE(daemon.running);

  daemon.refusal = "run file is not absolute";
  try {
    register_run(registrar, "r", "run.json", kTarget, std::nullopt);
    FAIL() << "the refusal must fail the registration";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "run file is not absolute");
  }

  unregister_run(registrar, "r", "/runs/r/run.json");  // `removed` false is still a success
  EXPECT_EQ(daemon.bodies.back(), R"({"run_id":"r","run_file":"/runs/r/run.json"})");
}

}  // namespace
}  // namespace zorvane::daemon_api::client
