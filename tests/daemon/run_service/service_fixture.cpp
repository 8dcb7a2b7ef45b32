/*
 * Implements ServiceFixture. The constructor starts the event loop on its own thread, and a work
 * guard keeps that loop running while idle. open() builds a RunService whose monitor uses a
 * watcher that only records roots, counts monitor passes through a shared counter, and waits for
 * the first pass. The destructor releases these in a fixed order.
 */
#include "service_fixture.hpp"

#include "notify/watcher.hpp"

#include <unistd.h>

#include <set>

namespace zorvane::daemon::run_service::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// QuietWatcher records roots under a mutex and delivers no events, so the only monitor passes are
// the ones the service starts itself.
class QuietWatcher : public notify::Watcher {
 public:
  void watch(const fs::path& root) override {
    std::lock_guard lock(mutex_);
    roots_.insert(root);
  }
  void unwatch(const fs::path& root) override {
    std::lock_guard lock(mutex_);
    roots_.erase(root);
  }
  bool watching(const fs::path& root) const override {
    std::lock_guard lock(mutex_);
    return roots_.contains(root);
  }

 private:
  mutable std::mutex mutex_;
  std::set<fs::path> roots_;
};

}  // namespace

ServiceFixture::ServiceFixture()
    : paths(daemon_api::paths::DaemonPaths::from_roots(dir / "runtime", dir / "state")), runs_dir(dir / "runs") {
  fs::create_directories(runs_dir);
  // The work guard keeps io.run() from returning while no work is queued.
  loop = std::thread([this] { io.run(); });
}

// The service is dropped first, while the loop and the pool still run. Then the guard is released,
// the loop stopped and its thread joined, and the pool joined last.
ServiceFixture::~ServiceFixture() {
  service.reset();
  work.reset();
  io.stop();
  loop.join();
  pool.join();
}

void ServiceFixture::open() {
  run_catalog::MonitorOptions options;
  options.watcher_factory = [](notify::Handlers) { return std::make_unique<QuietWatcher>(); };
  // The hook copies the shared_ptr, so it stays valid if the monitor calls it after the fixture is
  // gone.
  options.after_pass = [count = count] {
    std::lock_guard lock(count->mutex);
    ++count->passes;
    count->changed.notify_all();
  };
  service = RunService::open(paths, runs_dir, pool.get_executor(), std::move(options));
  wait_passes(1);
}

void ServiceFixture::wait_passes(int n) {
  std::unique_lock lock(count->mutex);
  // The wait gives up after 20 seconds, and the failure reports how many passes were seen.
  ASSERT_TRUE(count->changed.wait_for(lock, 20s, [&] { return count->passes >= n; }))
      << "monitor passes: " << count->passes;
}

int ServiceFixture::passes() {
  std::lock_guard lock(count->mutex);
  return count->passes;
}

fs::path ServiceFixture::write_run(const fs::path& folder, const std::string& id) {
  const fs::path file = folder / "run.json";
  zorvane::test::write_file(file, R"({"schema": "zorvane.run", "schema_version": 2, "id": ")" + id + "\"}");
  return file;
}

daemon_api::protocol::RegisterRunRequest ServiceFixture::request(const std::string& id, const fs::path& run_file) {
  daemon_api::protocol::RegisterRunRequest r;
  r.id = id;
  r.run_file = run_file;
  // The target is the test process itself, which stays alive for the whole test, so a run
  // registered with it counts as still running.
  r.target = daemon_api::protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0};
  return r;
}

}  // namespace zorvane::daemon::run_service::test
