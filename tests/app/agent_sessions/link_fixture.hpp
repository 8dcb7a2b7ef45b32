#pragma once

// A live session of id "session-1" in a registry of its own, and its worker link run to its end,
// for tests against a worker played in-process (scripted_worker.hpp).

#include "app/agent_sessions/session.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "app/agent_sessions/worker_link.hpp"
#include "async/runtime.hpp"
#include "async/strand.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

namespace zorvane::app::agent_sessions {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class WorkerLinkFixture : public testing::Test {
 protected:
  WorkerLinkFixture() {
    env_.set("XDG_RUNTIME_DIR", (dir_ / "xdg").string());
    fs::create_directories(dir_ / "agent");
    agent_dir_ = fs::canonical(dir_ / "agent");
    sessions_ = std::make_shared<AgentSessions>(
        dir_.path(), daemon_api::paths::DaemonPaths::from_roots(dir_ / "runtime", dir_ / "state"), runtime_.blocking(),
        [this] { ++changed_; }, nullptr);
    auto [session, commands] = AgentSession::new_runtime(kId, "agent", "claude", 1);
    session_ = session;
    commands_ = std::make_shared<CommandReceiver>(std::move(commands));
    sessions_->registry.insert_ready(
        kId, RegisteredSession{session_, SessionTarget{session_->info(), agent_dir_, {}}, std::nullopt});
  }

  // Runs the link to its end; true when it ended within the time.
  bool run_link(std::chrono::seconds limit = 30s) {
    auto done = asio::co_spawn(async::new_strand(runtime_.executor()),
                               run_worker_link(sessions_, session_, commands_, agent_dir_), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

  std::vector<nlohmann::json> stored() const {
    std::vector<nlohmann::json> events;
    for (const EventRef& event : session_->snapshot(0).events) events.push_back(nlohmann::json::parse(event->json()));
    return events;
  }
  std::vector<std::uint64_t> stored_seqs() const {
    std::vector<std::uint64_t> seqs;
    for (const auto& event : stored()) seqs.push_back(event["seq"]);
    return seqs;
  }
  // The events the app published itself when the link ended.
  std::vector<nlohmann::json> closing() const {
    std::vector<nlohmann::json> own;
    for (const auto& event : stored()) {
      if (event["server_ms"] != 1.5) own.push_back({{"type", event["type"]}, {"payload", event["payload"]}});
    }
    return own;
  }

  static constexpr const char* kId = "session-1";
  test::TempDir dir_;
  test::ScopedEnv env_;
  async::Runtime runtime_{2, 2};
  fs::path agent_dir_;
  std::atomic<int> changed_{0};
  SessionsRef sessions_;
  std::shared_ptr<AgentSession> session_;
  std::shared_ptr<CommandReceiver> commands_;
};

}  // namespace zorvane::app::agent_sessions
