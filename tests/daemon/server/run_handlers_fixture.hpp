#pragma once

// A daemon state for the run handlers: a run service over a real SQLite catalog in a temporary
// state root (its monitor rescans only at start and after a roots change, so revisions can be
// counted), an event loop on its own thread and a blocking pool.

#include "daemon/server/handlers.hpp"
#include "daemon/server/state.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

namespace zorvane::daemon::server::test {

class RunHandlersFixture : public ::testing::Test {
 protected:
  RunHandlersFixture();
  ~RunHandlersFixture() override;

  // Opens the run service over `runs_dir` (run files written before are indexed), waits for the
  // monitor's first pass and builds the daemon state.
  void open();
  // Waits until the monitor has finished `n` passes in all (one more after each roots change).
  void wait_passes(int n);

  // Runs the task on the event loop and waits for its result (or exception).
  template <class T>
  T run(async::Task<T> task) {
    return async::asio::co_spawn(io, std::move(task), async::asio::use_future).get();
  }

  // The answer body of a handler result; fails the test for any other ending.
  template <class Body>
  Body answer(const HandlerResult& result) {
    const auto* body = std::get_if<protocol::ResponseBody>(&result);
    if (!body) {
      ADD_FAILURE() << "no answer: " << describe(result);
      return Body{};
    }
    const auto* typed = std::get_if<Body>(body);
    if (!typed) {
      ADD_FAILURE() << "answer of another kind";
      return Body{};
    }
    return *typed;
  }
  // "code: message" of an error answer, or a description of any other ending.
  static std::string describe(const HandlerResult& result);

  // Writes run.json {"schema":"zorvane.run","schema_version":2,"id":id} into the folder.
  std::filesystem::path write_run(const std::filesystem::path& folder, const std::string& id);
  protocol::RegisterRunRequest registration(const std::string& id, const std::filesystem::path& run_file,
                                            protocol::RunTarget target);
  // A registration whose target is this test process.
  protocol::RegisterRunRequest registration(const std::string& id, const std::filesystem::path& run_file);

  zorvane::test::TempDir dir;
  paths::DaemonPaths paths;
  std::filesystem::path runs_dir;
  async::asio::io_context io;
  async::asio::thread_pool pool{2};
  SharedState state;

 private:
  async::asio::executor_work_guard<async::asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop;
  // Shared with the monitor's thread, which may outlive the fixture.
  struct PassCount {
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
  };
  std::shared_ptr<PassCount> count = std::make_shared<PassCount>();
};

}  // namespace zorvane::daemon::server::test
