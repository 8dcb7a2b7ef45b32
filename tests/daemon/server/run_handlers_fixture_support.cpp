#include "run_handlers_fixture.hpp"

#include "notify/watcher.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

namespace zorvane::daemon::server::test {

namespace fs = std::filesystem;

namespace {

// Reports no file changes, so the catalog is scanned only when the roots change.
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

RunHandlersFixture::RunHandlersFixture()
    : paths(paths::DaemonPaths::from_roots(dir / "runtime", dir / "state")), runs_dir(dir / "runs") {
  fs::create_directories(runs_dir);
  loop = std::thread([this] { io.run(); });
}

RunHandlersFixture::~RunHandlersFixture() {
  state.reset();
  work.reset();
  io.stop();
  loop.join();
  pool.join();
}

void RunHandlersFixture::open() {
  run_catalog::MonitorOptions options;
  options.watcher_factory = [](notify::Handlers) { return std::make_unique<QuietWatcher>(); };
  options.after_pass = [count = count] {
    std::lock_guard lock(count->mutex);
    ++count->passes;
    count->changed.notify_all();
  };
  std::shared_ptr<run_service::RunService> service =
      run_service::RunService::open(paths, runs_dir, pool.get_executor(), std::move(options));
  state = std::make_shared<DaemonState>(paths, "daemon-test", std::move(service), terminal::TerminalEventSender{},
                                        pool.get_executor());
  wait_passes(1);
}

void RunHandlersFixture::wait_passes(int n) {
  std::unique_lock lock(count->mutex);
  ASSERT_TRUE(count->changed.wait_for(lock, std::chrono::seconds(20), [&] { return count->passes >= n; }))
      << "monitor passes: " << count->passes;
}

std::string RunHandlersFixture::describe(const HandlerResult& result) {
  if (const auto* error = std::get_if<ErrorAnswer>(&result)) return error->code + ": " + error->message;
  if (const auto* error = std::get_if<ErrorThenClose>(&result)) return "then close " + error->code + ": " + error->message;
  if (const auto* end = std::get_if<EndConnection>(&result)) return "end: " + end->failure;
  return "answer";
}

fs::path RunHandlersFixture::write_run(const fs::path& folder, const std::string& id) {
  const fs::path file = folder / "run.json";
  zorvane::test::write_file(file, R"({"schema": "zorvane.run", "schema_version": 2, "id": ")" + id + "\"}");
  return file;
}

protocol::RegisterRunRequest RunHandlersFixture::registration(const std::string& id, const fs::path& run_file,
                                                              protocol::RunTarget target) {
  protocol::RegisterRunRequest r;
  r.id = id;
  r.run_file = run_file;
  r.target = std::move(target);
  return r;
}

protocol::RegisterRunRequest RunHandlersFixture::registration(const std::string& id, const fs::path& run_file) {
  return registration(id, run_file, protocol::ProcessIdentity{static_cast<std::uint32_t>(::getpid()), 0});
}

}  // namespace zorvane::daemon::server::test
