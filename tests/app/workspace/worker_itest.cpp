// The file-watcher worker: alone, as the real `zorvane file-watcher-worker` on real inotify, and
// in-process with a scripted notifier for what the kernel will not do on demand (the watch limit,
// a full queue, an error in a batch, the notifier's end).

#include "app/workspace/worker.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace zorvane::app::workspace {
namespace {

using namespace std::chrono_literals;

// The worker as its supervisor runs it: stdin and stdout piped.
class WorkerProcess {
 public:
  explicit WorkerProcess(const std::filesystem::path& root) {
    util::Command command(test::zorvane_bin());
    command.arg("file-watcher-worker").arg("--root").arg(root.string());
    command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
    command.kill_on_drop(util::KillOnDrop::Process);
    child_.emplace(command.spawn());
  }
  // Lines written so far, reading for at most `wait`.
  std::vector<std::string> lines(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t got = ::read(p.fd, chunk, sizeof chunk);
      if (got <= 0) break;
      out_.append(chunk, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out_.substr(start, nl - start));
    }
    return lines;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    return test::eventually(
        [&] {
          lines(50ms);
          return out_.find(text) != std::string::npos;
        },
        timeout);
  }
  util::Child& child() { return *child_; }

 private:
  std::optional<util::Child> child_;
  std::string out_;
};

TEST(FileWatcherWorker, ReportsChangesOfItsTreeAsLines) {
  test::TempDir dir;
  const std::filesystem::path w = dir / "w";
  std::filesystem::create_directories(w / "node_modules");
  std::filesystem::create_directories(w / ".git/objects");
  WorkerProcess worker(w);
  ASSERT_TRUE(worker.wait_for("{\"type\":\"ready\"}", 10s));
  // A quiet tree: exactly the ready line.
  EXPECT_EQ(worker.lines(300ms), std::vector<std::string>{R"({"type":"ready"})"});
  // Excluded paths: nothing.
  std::ofstream(w / "node_modules/x.js") << "x";
  std::ofstream(w / ".git/objects/ab") << "x";
  EXPECT_EQ(worker.lines(300ms).size(), 1u);
  // Created then modified within the window: one line, two events.
  {
    std::ofstream file(w / "new.txt");
    file << "a" << std::flush;
  }
  std::ofstream(w / "new.txt", std::ios::app) << "b";
  ASSERT_TRUE(worker.wait_for("new.txt", 10s));
  std::vector<std::string> lines = worker.lines(300ms);
  ASSERT_EQ(lines.size(), 2u);
  const std::string path = (w / "new.txt").string();
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"events","events":[{"kind":"added","paths":[")" + path + R"("]})"))
      << lines[1];
  EXPECT_NE(lines[1].find(R"({"kind":"updated","paths":[")" + path), std::string::npos) << lines[1];
  // A name that is not UTF-8: a reset, and the watch goes on.
  std::ofstream(w / "bad\xFFname") << "x";
  ASSERT_TRUE(worker.wait_for(R"({"type":"reset","error":"path contains invalid UTF-8 characters"})", 10s));
  std::ofstream(w / "later.txt") << "x";
  EXPECT_TRUE(worker.wait_for("later.txt", 10s));
  // Its standard input closed: it ends with 0 at once.
  worker.child().stdin_pipe().reset();
  std::optional<util::ExitStatus> status;
  ASSERT_TRUE(test::eventually([&] { return (status = worker.child().try_wait()).has_value(); }, 10s));
  EXPECT_EQ(status->code(), 0);
}

TEST(FileWatcherWorker, AMissingRootIsOneFailedLineToRetry) {
  test::TempDir dir;
  WorkerProcess worker(dir / "missing");
  ASSERT_TRUE(worker.wait_for("failed", 10s));
  std::vector<std::string> lines = worker.lines(200ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"failed","error":")")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(","retry":true})")) << lines[0];
  EXPECT_EQ(worker.child().wait().code(), 0);
}

// A notifier driven by the test.
class ScriptedWatcher final : public notify::Watcher {
 public:
  struct Shared {
    std::mutex mutex;
    notify::Handlers handlers;
    std::optional<notify::WatchError> refuse;
  };
  explicit ScriptedWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void watch(const std::filesystem::path&) override {
    if (shared_->refuse) throw *shared_->refuse;
  }
  void unwatch(const std::filesystem::path&) override {}
  bool watching(const std::filesystem::path&) const override { return true; }

 private:
  std::shared_ptr<Shared> shared_;
};

struct InProcess {
  std::shared_ptr<ScriptedWatcher::Shared> shared = std::make_shared<ScriptedWatcher::Shared>();
  util::UniqueFd read_end;
  WorkerOptions options;
  std::string out;

  InProcess() {
    auto [r, w] = util::make_pipe();
    read_end = std::move(r);
    options.output_fd = w.release();
    options.queue_capacity = 4;
    options.make_watcher = [shared = shared](notify::Handlers handlers, notify::FolderFilter) {
      shared->handlers = std::move(handlers);
      return std::make_unique<ScriptedWatcher>(shared);
    };
  }
  ~InProcess() { ::close(options.output_fd); }
  std::string drain() {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    char chunk[65536];
    ssize_t got;
    while ((got = ::read(read_end.get(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
    return out;
  }
  static notify::Event event(const std::string& path) {
    return notify::Event{.kind = notify::EventKind::Modified, .paths = {path}};
  }
};

TEST(FileWatcherWorkerInProcess, TheWatchLimitIsAFailedLineNotToRetry) {
  InProcess worker;
  worker.shared->refuse = notify::watch_error(ENOSPC);
  run_worker("/w", worker.options);
  EXPECT_EQ(worker.drain(),
            "{\"type\":\"failed\",\"error\":\"OS file watch limit reached. about /w\",\"retry\":false}\n");
}

TEST(FileWatcherWorkerInProcess, AFullQueueOrANotifierErrorBecomesOneResetAndItsEndAnError) {
  InProcess worker;
  worker.options.window = 200ms;
  std::string failure;
  std::thread run([&] {
    try {
      run_worker("/w", worker.options);
    } catch (const util::Error& error) {
      failure = error.what();
    }
  });
  ASSERT_TRUE(test::eventually([&] { return worker.drain().find("ready") != std::string::npos; }, 10s));
  {
    // Ten notifications at once into a queue of four: the batch is replaced by one reset.
    for (int i = 0; i < 10; ++i) worker.shared->handlers.on_event(InProcess::event("/w/f" + std::to_string(i)));
  }
  ASSERT_TRUE(test::eventually([&] { return worker.drain().find("overflow") != std::string::npos; }, 10s));
  // An error within a batch: one reset with its text, none of the batch's events.
  worker.shared->handlers.on_event(InProcess::event("/w/a"));
  worker.shared->handlers.on_error(notify::WatchError("read failed"));
  ASSERT_TRUE(test::eventually([&] { return worker.drain().find("read failed") != std::string::npos; }, 10s));
  // The notifier's end: a reset, then the error that ends the worker with status 1.
  worker.shared->handlers.on_end();
  run.join();
  EXPECT_EQ(failure, "watcher event channel closed");
  EXPECT_EQ(worker.drain(),
            "{\"type\":\"ready\"}\n"
            "{\"type\":\"reset\",\"error\":\"event queue overflow\"}\n"
            "{\"type\":\"reset\",\"error\":\"read failed\"}\n"
            "{\"type\":\"reset\",\"error\":\"watcher event channel closed\"}\n");
}

}  // namespace
}  // namespace zorvane::app::workspace
