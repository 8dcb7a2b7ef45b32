// The control link against a stand-in service, in-process with time scaled down 50 times.
#include "async/runtime.hpp"
#include "daemon/control/link.hpp"
#include "json/codec.hpp"
#include "persistence/state_file.hpp"
#include "test_support/control_stand_in.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace zorvane::daemon::control {
namespace {

using namespace std::chrono_literals;
using test::ControlStandIn;
using test::eventually;

const std::string kToken = "installation-token-0123456789";

// Waits and periods scaled down; the limits that end a connection stay long, so that a busy
// machine does not end one. Tests of a limit shorten it (short_limits).
LinkTiming scaled() {
  LinkTiming t;
  t.absent_wait = 40ms;
  t.invalid_wait = 600ms;
  t.backoff_start = 40ms;
  t.backoff_max = 600ms;
  t.worker_restart = 40ms;
  t.connect_timeout = 30s;
  t.welcome_timeout = 30s;
  t.snapshot_period = 60ms;
  t.reread_period = 40ms;
  t.silence_check = 30s;
  t.silence_limit = 60s;
  t.send_timeout = 30s;
  return t;
}

LinkTiming short_limits() {
  LinkTiming t = scaled();
  t.connect_timeout = 300ms;
  t.welcome_timeout = 200ms;
  t.silence_check = 400ms;
  t.silence_limit = 1200ms;
  t.send_timeout = 200ms;
  return t;
}

class FakeHost final : public ControlHost {
 public:
  FakeHost(daemon_api::paths::DaemonPaths paths, async::asio::any_io_executor blocking)
      : paths_(std::move(paths)), blocking_(std::move(blocking)) {}
  const daemon_api::paths::DaemonPaths& paths() const override { return paths_; }
  std::string daemon_id() const override { return "daemon-1"; }
  async::RwLock<daemon_api::protocol::ControlStatus>& status() override { return status_; }
  async::asio::any_io_executor blocking() const override {
    ++looks_;
    return blocking_;
  }
  // How often the link asked for the blocking pool: each look at control.json asks once.
  int looks() const { return looks_; }
  async::Task<control_plane::DaemonSnapshot> snapshot(std::string connection_id) override {
    control_plane::DaemonSnapshot snapshot;
    snapshot.connection_id = std::move(connection_id);
    if (big_snapshots) {
      for (int i = 0; i < 64; ++i) snapshot.runtimes.push_back({"r", std::string(64 * 1024, 'x')});
    }
    co_return snapshot;
  }
  async::Task<ActionOutcome> execute(control_plane::ControlAction action) override {
    if (auto* stop = std::get_if<control_plane::StopRuntime>(&action); stop && stop->runtime_id == "live") {
      co_return ActionOutcome{};
    }
    co_return ActionOutcome{std::nullopt, "runtime was not found"};
  }

  bool big_snapshots = false;

 private:
  daemon_api::paths::DaemonPaths paths_;
  async::asio::any_io_executor blocking_;
  async::RwLock<daemon_api::protocol::ControlStatus> status_;
  mutable std::atomic<int> looks_ = 0;
};

struct Link {
  test::TempDir dir;
  daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::from_roots(dir / "run", dir / "state");
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> log;
  std::optional<std::uint64_t> first_failure_ms;
  // Declared after what the link's callbacks write to, so its threads stop before those go.
  async::Runtime runtime{2, 2};
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(paths, runtime.blocking());

  void configure(const std::string& url, const std::string& token = kToken, const std::string& label = "laptop") {
    paths.prepare();
    persistence::write_json_atomic(paths.control(), ControlConfig{url, token, "conn-1", label});
  }
  void start(LinkTiming timing = scaled()) {
    auto observe = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex);
      waits.push_back(wait);
    };
    auto write_log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
      if (!first_failure_ms) first_failure_ms = util::now_ms();
    };
    // On a strand, as the daemon runs it: the connection's tasks share its socket.
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), run(host, timing, write_log, observe),
                          boost::asio::detached);
  }
  daemon_api::protocol::ControlStatus status() {
    return runtime.block_on([this](auto) -> async::Task<daemon_api::protocol::ControlStatus> {
      auto guard = co_await host->status().read();
      co_return *guard;
    });
  }
  bool reaches(daemon_api::protocol::ControlConnectionState state, std::chrono::milliseconds within = 5s) {
    return eventually([&] { return status().state == state; }, within);
  }
  // The first connection failure the link logged. Its status shows a failure only until the
  // next connection, which may come before a test looks.
  std::optional<std::string> first_connection_failure() {
    std::lock_guard lock(mutex);
    constexpr std::string_view kFailed = "control connection failed: ";
    for (const std::string& line : log) {
      if (line.starts_with(kFailed)) return line.substr(kFailed.size());
    }
    return std::nullopt;
  }
  // When the link first logged a failure.
  std::uint64_t failed_at_ms() {
    std::lock_guard lock(mutex);
    return first_failure_ms.value_or(0);
  }
  std::vector<std::chrono::milliseconds> seen_waits() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

std::vector<nlohmann::json> messages(const ControlStandIn& server) {
  std::vector<nlohmann::json> out;
  for (const auto& received : server.received()) out.push_back(nlohmann::json::parse(received.text));
  return out;
}

std::size_t count_type(const ControlStandIn& server, const std::string& type) {
  std::size_t n = 0;
  for (const auto& message : messages(server)) n += message["type"] == type;
  return n;
}

TEST(ControlLink, SaysHelloReportsAndAnswersTheService) {
  ControlStandIn server;
  Link link;
  link.configure(server.url() + "/");
  // A longer period here, so "a period later" stands out from "at once" on a loaded machine.
  LinkTiming timing = scaled();
  timing.snapshot_period = 400ms;
  link.start(timing);
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  const daemon_api::protocol::ControlStatus connected = link.status();
  EXPECT_TRUE(connected.connected_at_ms && connected.last_contact_ms);

  ASSERT_EQ(server.upgrades().size(), 1u);
  EXPECT_EQ(server.upgrades()[0].target, "/v1/instances/conn-1/connect");
  EXPECT_EQ(server.upgrades()[0].authorization, "Bearer " + kToken);
  ASSERT_TRUE(eventually([&] { return count_type(server, "snapshot") >= 3; }));
  const std::vector<nlohmann::json> sent = messages(server);
  EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"type":"hello","payload":{"protocol_version":2,"daemon_id":"daemon-1",
    "connection_id":"conn-1","label":"laptop","daemon_version":"0.1.3",
    "capabilities":["remote_workspaces_v1","active_runs_v1"]}})"));
  EXPECT_EQ(sent[1]["type"], "snapshot");
  EXPECT_EQ(sent[1]["payload"]["connection_id"], "conn-1");
  // The first snapshot goes at once, the second a period later.
  const auto received = server.received();
  EXPECT_GE(received[2].at - received[1].at, 200ms);

  // The service's ping message gets a pong message; a ping frame gets a pong frame.
  server.send(R"({"type":"ping"})");
  ASSERT_TRUE(eventually([&] { return count_type(server, "pong") == 1; }));
  server.ping();
  ASSERT_TRUE(eventually([&] { return server.pong_frames() == 1; }));

  server.send(
      R"({"type":"command","payload":{"command_id":"a","action":{"action":"stop_runtime","runtime_id":"live"}}})");
  server.send(
      R"({"type":"command","payload":{"command_id":"b","action":{"action":"stop_runtime","runtime_id":"gone"}}})");
  ASSERT_TRUE(eventually([&] { return count_type(server, "command_result") == 2; }));
  std::vector<nlohmann::json> after = messages(server);
  std::vector<std::size_t> results;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i]["type"] == "command_result") results.push_back(i);
  }
  EXPECT_EQ(after[results[0]]["payload"], nlohmann::json::parse(R"({"command_id":"a","ok":true,"message":null})"));
  EXPECT_EQ(after[results[1]]["payload"],
            nlohmann::json::parse(R"({"command_id":"b","ok":false,"message":"runtime was not found"})"));
  // Each stop is followed by a snapshot straight away.
  ASSERT_TRUE(eventually([&] { return messages(server).size() > results[1] + 1; }));
  after = messages(server);
  EXPECT_EQ(after[results[0] + 1]["type"], "snapshot");
  EXPECT_EQ(after[results[1] + 1]["type"], "snapshot");
}

TEST(ControlLink, HandshakeFailuresAreReportedAndRetried) {
  const std::pair<ControlStandIn::Greeting, std::string> cases[] = {
      {ControlStandIn::Greeting::Nothing, "control handshake timed out"},
      {ControlStandIn::Greeting::Binary, "control returned an invalid handshake"},
      {ControlStandIn::Greeting::Ping, "control rejected the daemon handshake"},
      {ControlStandIn::Greeting::Command, "control rejected the daemon handshake"},
      {ControlStandIn::Greeting::Garbage, "control rejected the daemon handshake"},
      {ControlStandIn::Greeting::Close, "control returned an invalid handshake"},
  };
  for (const auto& [greeting, text] : cases) {
    ControlStandIn server;
    server.set_greeting(greeting);
    Link link;
    link.configure(server.url());
    link.start(short_limits());
    EXPECT_TRUE(eventually([&] { return link.status().last_error == text; })) << text;
    EXPECT_TRUE(eventually([&] { return server.connections() >= 2; })) << text;
  }
}

TEST(ControlLink, BackOffDoublesUpToItsLimitAndIsNotResetByAHandshake) {
  ControlStandIn server;
  server.set_greeting(ControlStandIn::Greeting::Nothing);
  Link link;
  link.configure(server.url());
  link.start(short_limits());
  ASSERT_TRUE(eventually([&] { return link.seen_waits().size() >= 6; }, 20s));
  const std::vector<std::chrono::milliseconds> waits = link.seen_waits();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 6),
            (std::vector<std::chrono::milliseconds>{40ms, 80ms, 160ms, 320ms, 600ms, 600ms}));
}

TEST(ControlLink, ASilentServiceIsDroppedAfterTheSilenceLimit) {
  ControlStandIn server;
  Link link;
  link.configure(server.url());
  LinkTiming timing = short_limits();
  // Only the silence may end the connection.
  timing.connect_timeout = 30s;
  timing.welcome_timeout = 30s;
  timing.send_timeout = 30s;
  link.start(timing);
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  const std::uint64_t connected = *link.status().connected_at_ms;
  ASSERT_TRUE(eventually([&] { return link.first_connection_failure().has_value(); }, 10s));
  EXPECT_EQ(link.first_connection_failure(), "control received no server messages for 1 seconds");
  // Dropped at the first silence check past the limit: between 60 and 80 units (20 ms each),
  // with a little room for a loaded machine above.
  const std::uint64_t dropped = link.failed_at_ms() - connected;
  EXPECT_GE(dropped, 1200u);
  EXPECT_LE(dropped, 1600u + 300u);
}

TEST(ControlLink, AServiceThatStopsReadingHitsTheSendTimeOut) {
  ControlStandIn server;
  server.set_reading(false);
  Link link;
  link.host->big_snapshots = true;
  link.configure(server.url());
  LinkTiming timing = scaled();
  timing.send_timeout = 200ms;
  link.start(timing);
  // A loaded machine may end an attempt some other way first; the link then retries, and one
  // of its attempts must end on the send limit.
  auto timed_out = [&] {
    std::lock_guard lock(link.mutex);
    for (const auto& line : link.log) {
      if (line.starts_with("control connection failed: control send timed out after ")) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(timed_out, 30s)) << [&] {
    std::lock_guard lock(link.mutex);
    return link.log.empty() ? std::string() : link.log.back();
  }();
}

TEST(ControlLink, BadTokensAndPlainRemoteUrlsFailBeforeAnyTraffic) {
  ControlStandIn server;
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{server.url(), "token-with\nline-feed-0123456789"}, "control token is not a valid HTTP header value"},
      {{"http://example.com", kToken}, "control URL must use HTTPS (HTTP is allowed only for localhost)"},
  };
  for (const auto& [config, text] : cases) {
    Link link;
    link.configure(config.first, config.second);
    link.start();
    EXPECT_TRUE(eventually([&] { return link.status().last_error == text; })) << text;
    EXPECT_EQ(link.status().state, daemon_api::protocol::ControlConnectionState::Retrying);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ControlLink, FollowsControlJsonAndTheServiceClosing) {
  ControlStandIn server;
  Link link;
  link.start();
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::NotConfigured));
  link.configure(server.url());
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  const std::size_t waited = link.seen_waits().size();

  link.configure(server.url(), kToken, "desk");
  // The second connection says hello with the new label, then reports.
  auto second = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& received : server.received()) {
      if (received.connection == 2) out.push_back(nlohmann::json::parse(received.text));
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return second().size() >= 2; }));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(second()[0]["type"], "hello");
  EXPECT_EQ(second()[0]["payload"]["label"], "desk");
  EXPECT_EQ(second()[1]["type"], "snapshot");
  EXPECT_EQ(link.seen_waits().size(), waited);  // a changed file reconnects at once

  server.close();
  ASSERT_TRUE(eventually([&] { return link.first_connection_failure().has_value(); }));
  EXPECT_EQ(link.first_connection_failure(), "control closed the connection");

  std::filesystem::remove(link.paths.control());
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::NotConfigured));
  EXPECT_EQ(link.status(), daemon_api::protocol::ControlStatus{});

  test::write_file(link.paths.control(), "{");
  ASSERT_TRUE(
      eventually([&] { return link.status().state == daemon_api::protocol::ControlConnectionState::Retrying; }));
  EXPECT_TRUE(link.status().last_error->starts_with("invalid control configuration: "));
}

// An absent control.json is waited for through its folder's watch: with the timed look an hour
// away, a file written after the link found none (at its start, and after a removal) still connects.
TEST(ControlLink, AControlJsonWrittenLaterIsSeenThroughItsFolder) {
  ControlStandIn server;
  Link link;
  link.paths.prepare();
  LinkTiming timing = scaled();
  timing.absent_wait = std::chrono::hours(1);
  link.start(timing);
  // The status starts as not configured: wait for the link's first look at the file instead.
  ASSERT_TRUE(eventually([&] { return link.host->looks() >= 1; }));
  link.configure(server.url());
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));

  std::filesystem::remove(link.paths.control());
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::NotConfigured));
  link.configure(server.url(), kToken, "desk");
  ASSERT_TRUE(eventually([&] { return server.connections() == 2; }));
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  EXPECT_TRUE(link.seen_waits().empty());
}

// A close that arrives while a report is being written is still reported as the close.
TEST(ControlLink, AServiceClosingMidSendIsReportedAsTheClose) {
  ControlStandIn server;
  Link link;
  link.host->big_snapshots = true;
  LinkTiming timing = scaled();
  timing.snapshot_period = 1ms;
  link.configure(server.url());
  link.start(timing);
  ASSERT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  // Four MiB at a time crawl on a busy machine: the waits are generous.
  ASSERT_TRUE(eventually([&] { return count_type(server, "snapshot") >= 2; }, 60s));
  server.close();
  ASSERT_TRUE(eventually([&] { return link.first_connection_failure().has_value(); }, 60s));
  EXPECT_EQ(link.first_connection_failure(), "control closed the connection");
}

TEST(ControlLink, ConnectsOverTlsOnlyWithTheTrustedCa) {
  ControlStandIn server(true);
  {
    Link untrusting;
    untrusting.configure(server.url());
    untrusting.start();
    EXPECT_TRUE(eventually([&] {
      auto error = untrusting.status().last_error;
      return error && error->starts_with("could not connect: ");
    }));
  }
  test::ScopedEnv env("SSL_CERT_FILE", server.ca_file().string());
  Link link;
  link.configure(server.url());
  link.start();
  EXPECT_TRUE(link.reaches(daemon_api::protocol::ControlConnectionState::Connected));
  EXPECT_EQ(server.upgrades().back().target, "/v1/instances/conn-1/connect");
}

}  // namespace
}  // namespace zorvane::daemon::control
