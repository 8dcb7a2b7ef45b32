#pragma once

// A run service over a real SQLite catalog in a temporary state root, with an event loop on its
// own thread, a blocking pool, and a monitor whose watcher reports nothing (passes happen only at
// start and after a roots change, so revisions can be counted exactly).

#include "daemon/run_service/run_service.hpp"
#include "test_support/temp_dir.hpp"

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

namespace zorvane::daemon::run_service::test {

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // Opens the service and waits for the monitor's first pass.
  void open();
  // Waits until the monitor has finished `n` passes in all.
  void wait_passes(int n);
  int passes();

  // Runs the task on the event loop and waits for its result (or exception).
  template <class T>
  T run(async::Task<T> task) {
    return async::asio::co_spawn(io, std::move(task), async::asio::use_future).get();
  }

  // Writes run.json {"schema":"zorvane.run","schema_version":2,"id":id} into the folder.
  std::filesystem::path write_run(const std::filesystem::path& folder, const std::string& id);
  daemon_api::protocol::RegisterRunRequest request(const std::string& id, const std::filesystem::path& run_file);

  zorvane::test::TempDir dir;
  daemon_api::paths::DaemonPaths paths;
  std::filesystem::path runs_dir;
  async::asio::io_context io;
  async::asio::thread_pool pool{2};
  std::shared_ptr<RunService> service;

 private:
  // The monitor's thread may end after the service (and this fixture) is gone, so what its
  // callback touches is shared with it.
  struct PassCount {
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
  };

  async::asio::executor_work_guard<async::asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop;
  std::shared_ptr<PassCount> count = std::make_shared<PassCount>();
};

}  // namespace zorvane::daemon::run_service::test
