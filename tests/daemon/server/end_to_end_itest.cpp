// The daemon as its clients meet it: the real executable started through the launcher, a
// terminal typed into and watched in both presentations, runs registered and dropped, and the run
// catalogue's watchers woken.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_fixture.hpp"
#include "terminal_stream_fixture.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;
using daemon::server::test::announced_sequence;
using daemon::server::test::output_of;
using daemon::server::test::Received;
using daemon::server::test::StreamClient;
using daemon::server::test::welcomed_stream;

class EndToEndTest : public DaemonFixture {
 protected:
  void SetUp() override {
    start();
    client_.emplace(daemon_api::client::DaemonClient::connect(paths));
  }

  std::unique_ptr<StreamClient> attach(const std::string& runtime_id, protocol::TerminalPresentation presentation,
                                       bool read_only, std::optional<std::uint64_t> after = std::nullopt) {
    return daemon::server::test::attached_stream(paths.socket(), runtime_id, presentation, read_only, after);
  }

  static std::optional<std::uint64_t> last_sequence(const std::vector<Received>& frames) {
    std::optional<std::uint64_t> last;
    for (const Received& frame : frames) {
      if (frame.is(protocol::kTerminalOutputId)) last = announced_sequence(frame);
    }
    return last;
  }

  std::optional<daemon_api::client::DaemonClient> client_;
};

TEST_F(EndToEndTest, TerminalTypedIntoWatchedReattachedAndStopped) {
  const protocol::RuntimeDescriptor created =
      client_->request(protocol::CreateTerminalRequest{temp.path().string(), "e2e", std::nullopt, 24, 80}).runtime;

  auto raw = attach(created.runtime_id, protocol::TerminalPresentation::Raw, false);
  auto screen = attach(created.runtime_id, protocol::TerminalPresentation::Screen, true);
  const Received answer = raw->expect();
  ASSERT_TRUE(answer.is("attach-1")) << answer.payload;
  EXPECT_FALSE(screen->until([](const Received& f) { return f.is(protocol::kTerminalReadyId); }).empty());

  // The marker is computed by the shell, so the echo of the typed line does not count.
  raw->type("echo hi-$((40+2))\r");
  const std::vector<Received> live = raw->until_output("hi-42");
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_FALSE(live[i].screen()) << "no screen frames in raw presentation";
    if (live[i].is(protocol::kTerminalOutputId)) {
      ASSERT_LT(i + 1, live.size());
      EXPECT_TRUE(live[i + 1].bytes()) << "an announcement is followed by the bytes it announces";
    }
  }
  const std::optional<std::uint64_t> seen = last_sequence(live);
  ASSERT_TRUE(seen.has_value());
  // The screen client gets the same bytes; at the terminal's size they draw its screen without
  // screen frames.
  for (const Received& frame : screen->until_output("hi-42")) EXPECT_FALSE(frame.screen());
  raw.reset();

  // Output made while nobody typed into it, then a reattachment after the last sequence seen:
  // only what was missed arrives, numbered on from there.
  auto typist = attach(created.runtime_id, protocol::TerminalPresentation::Raw, false);
  typist->type("echo again-$((1+1))\r");
  typist->until_output("again-2");
  typist.reset();
  auto again = attach(created.runtime_id, protocol::TerminalPresentation::Raw, true, seen);
  const Received reattached = again->expect();
  ASSERT_TRUE(reattached.is("attach-1")) << reattached.payload;
  const auto* body = std::get_if<protocol::AttachTerminalResponse>(&reattached.response->body);
  ASSERT_NE(body, nullptr);
  EXPECT_FALSE(body->replay_reset);
  const std::vector<Received> missed = again->until_output("again-2");
  const std::optional<std::uint64_t> first = [&]() -> std::optional<std::uint64_t> {
    for (const Received& frame : missed) {
      if (frame.is(protocol::kTerminalOutputId)) return announced_sequence(frame);
    }
    return std::nullopt;
  }();
  EXPECT_EQ(first, *seen + 1);
  EXPECT_EQ(output_of(missed).find("hi-42"), std::string::npos) << "output seen before is not sent again";

  EXPECT_TRUE(client_->request(protocol::StopRequest{protocol::StopRuntime{created.runtime_id}}).stopped);
  EXPECT_TRUE(again->closes());
  EXPECT_TRUE(screen->closes());
  EXPECT_TRUE(client_->request(daemon_api::protocol::method::ListRuntimes{}).runtimes.empty());
  EXPECT_FALSE(client_->request(protocol::StopRequest{protocol::StopRuntime{created.runtime_id}}).stopped);
}

TEST_F(EndToEndTest, ASlowStopHoldsUpNoOtherClient) {
  // The program shrugs off SIGHUP and SIGTERM, saying so, and ends only at SIGKILL: its stop
  // takes the whole escalation (most of a second).
  const std::filesystem::path pid_file = temp / "stubborn.pid";
  const std::string stubborn_program = "echo $$ > '" + pid_file.string() +
                                       "'; trap 'echo shrugged-HUP' HUP; trap 'echo shrugged-TERM' TERM;"
                                       " echo ready; while :; do sleep 0.05; done";
  const protocol::RuntimeDescriptor stubborn =
      client_->request(protocol::CreateTerminalRequest{temp.path().string(), "stubborn", stubborn_program, 24, 80})
          .runtime;
  const protocol::RuntimeDescriptor other =
      client_->request(protocol::CreateTerminalRequest{temp.path().string(), "other", std::nullopt, 24, 80}).runtime;
  auto watched = attach(stubborn.runtime_id, protocol::TerminalPresentation::Raw, true);
  watched->until_output("ready");
  const auto stubborn_pid = static_cast<pid_t>(std::stol(read_file(pid_file)));

  auto stopped = std::async(std::launch::async, [this, id = stubborn.runtime_id] {
    return daemon_api::client::DaemonClient::connect(paths)
        .request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopRuntime{id}})
        .stopped;
  });
  watched->until_output("shrugged-HUP");

  // While that stop waits for its program, a status answers (checked right after, as the
  // escalation to SIGKILL takes under a second), and a new attachment to another terminal shows
  // what is typed into it.
  EXPECT_EQ(client_->request(daemon_api::protocol::method::Status{}).daemon_id, client_->welcome().daemon_id);
  EXPECT_EQ(::kill(stubborn_pid, 0), 0) << "the status was answered only once the stubborn program had died";
  auto typist = attach(other.runtime_id, protocol::TerminalPresentation::Raw, false);
  typist->type("echo flowing-$((6*7))\r");
  typist->until_output("flowing-42");

  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(watched->closes());
  const std::vector<protocol::RuntimeDescriptor> left =
      client_->request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].runtime_id, other.runtime_id);
}

TEST_F(EndToEndTest, RunOnAProcessIsDroppedSoonAfterTheProcessEnds) {
  const std::filesystem::path run_file = temp / "runs" / "one" / "run.json";
  write_file(run_file, R"({"schema": "zorvane.run", "schema_version": 2, "id": "run-1"})");
  util::Command sleeper("sleep");
  sleeper.arg("60").kill_on_drop(util::KillOnDrop::Process);
  util::Child child = sleeper.spawn();
  protocol::RegisterRunRequest registration;
  registration.id = "run-1";
  registration.run_file = run_file;
  registration.target = protocol::ProcessTarget{static_cast<std::uint32_t>(child.pid()), 0};
  client_->request(registration);
  ASSERT_EQ(client_->request(daemon_api::protocol::method::ListRuns{}).runs.size(), 1u);

  child.kill();
  child.wait();
  // The daemon looks at its runs twice a second.
  EXPECT_TRUE(eventually([&] { return client_->request(daemon_api::protocol::method::ListRuns{}).runs.empty(); },
                         std::chrono::seconds(3)));
  const protocol::ListRunsResponse after = client_->request(daemon_api::protocol::method::ListRuns{});
  ASSERT_EQ(after.history.size(), 1u);
  EXPECT_EQ(after.history[0].id, "run-1");
}

TEST_F(EndToEndTest, AddingARunRootWakesAWaitingWatcher) {
  const protocol::ResponseBody current = client_->exchange(protocol::method::GetRunCatalog{});
  const auto* snapshot = std::get_if<protocol::CatalogSnapshotJson>(&current);
  ASSERT_NE(snapshot, nullptr);
  const std::uint64_t revision = snapshot->revision().value();

  auto watcher = welcomed_stream(paths.socket());
  watcher->send("watch-1", protocol::WatchRunCatalogRequest{revision});
  EXPECT_THROW(watcher->next(std::chrono::milliseconds(300)), std::exception) << "nothing changed yet";

  const std::filesystem::path root = temp / "more-runs";
  std::filesystem::create_directories(root);
  client_->request(protocol::AddRunRoot{{root}});
  const Received woken = watcher->expect();
  ASSERT_TRUE(woken.is("watch-1")) << woken.payload;
  const auto* changed = std::get_if<protocol::CatalogSnapshotJson>(&woken.response->body);
  ASSERT_NE(changed, nullptr);
  EXPECT_GT(changed->revision().value(), revision);
}

}  // namespace
}  // namespace zorvane::test
