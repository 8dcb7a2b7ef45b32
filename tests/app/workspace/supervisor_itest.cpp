// The watcher supervisor in-process, with scripted workers (shell scripts in place of the
// worker): its lines, its reset batches, its waits between attempts and its end.

#include "app/workspace/supervisor.hpp"
#include "async/runtime.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::app::workspace {
namespace {

using namespace std::chrono_literals;
using Status = async::Broadcast<ChangeBatch>::Received::Status;

// What one supervision produced: the lines it printed and the batches received as values.
struct Supervised {
  std::vector<std::string> lines;
  std::vector<ChangeBatch> batches;
  std::vector<std::chrono::steady_clock::time_point> starts;
};

// Runs the supervision to its end with `script` as every worker (its $2 is the root; each start
// appends a line to a file, so the test sees how many ran).
Supervised supervise_script(const std::string& script, unsigned max_attempts = 5) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "w");
  // Two threads, with print guarded by a mutex because the supervisor may call it from either.
  async::Runtime runtime{2, 2};
  auto service = std::make_shared<FileService>(dir / "w", runtime.blocking());
  // Subscribing before supervise starts keeps every batch published during the run.
  BatchReceiver receiver = service->subscribe();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // "worker" becomes the script's $0, and the supervisor's own arguments follow it. A 20 ms
  // delay_unit keeps the waits between attempts short.
  SupervisorOptions options{.worker_command = {"/bin/sh", "-c", script, "worker"},
                            .print =
                                [lines, mutex](const std::string& line) {
                                  std::lock_guard lock(*mutex);
                                  lines->push_back(line);
                                },
                            .delay_unit = 20ms,
                            .max_attempts = max_attempts};
  runtime.block_on([&](asio::any_io_executor) { return supervise(service, options); });
  Supervised run;
  run.lines = *lines;
  // Lagged reports are skipped, and only value batches are kept.
  while (auto received = receiver.try_recv()) {
    if (received->status == Status::Value) run.batches.push_back(received->value);
  }
  return run;
}

TEST(WatcherSupervisor, AttemptsEndAsTheirWorkersSay) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
    std::vector<bool> batches;  // reset or not, in order
  };
  const std::string stop = "File watcher worker stopped after 5 attempts; workspace APIs remain available";
  // A clean exit after ready gives one reset per attempt, five in all, then the stop line. A kill
  // or an invalid line prints a failure on each of the five attempts with no reset. A failed line
  // with retry false ends supervision after that one line.
  const std::vector<Case> cases = {
      {"a watcher that ends with 0 leads to a reset, then a new worker",
       "echo '{\"type\":\"ready\"}'; exit 0",
       {stop},
       {true, true, true, true, true}},
      {"one killed by a signal: no reset",
       "echo '{\"type\":\"ready\"}'; kill -9 $$",
       std::vector<std::string>(5, "File watcher worker failed: worker exited with signal: 9 (SIGKILL)"),
       {}},
      {"a failed line without retry ends it",
       "echo '{\"type\":\"failed\",\"error\":\"no way\",\"retry\":false}'; exec sleep 30",
       {"File watcher unavailable: no way"},
       {}},
      {"an empty line is invalid",
       "echo; exec sleep 30",
       std::vector<std::string>(5, "File watcher worker failed: invalid worker message: "),
       {}},
      {"a reset line: one reset batch, reading goes on",
       "echo '{\"type\":\"reset\",\"error\":\"lost\"}'; echo '{\"error\":\"x\",\"retry\":false,\"type\":\"failed\"}'",
       {"File watcher requested reconciliation: lost", "File watcher unavailable: x"},
       {true}},
      {"events of paths outside the root or the root itself publish nothing",
       "echo '{\"type\":\"events\",\"events\":[{\"kind\":\"added\",\"paths\":[\"/elsewhere/x\",\"'$2'\"]}]}'; "
       "echo '{\"type\":\"failed\",\"error\":\"x\",\"retry\":false}'",
       {"File watcher unavailable: x"},
       {}},
      {"events of one path: the last kind wins, as the stat finds it",
       "echo '{\"type\":\"events\",\"events\":[{\"kind\":\"added\",\"paths\":[\"'$2'/gone\"]},{\"kind\":\"deleted\","
       "\"paths\":[\"'$2'/gone\"]}]}'; echo '{\"type\":\"failed\",\"error\":\"x\",\"retry\":false}'",
       {"File watcher unavailable: x"},
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised run = supervise_script(c.script);
    // Lines are matched by prefix, and extra trailing lines are allowed.
    ASSERT_GE(run.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(run.lines[i].starts_with(c.lines[i])) << run.lines[i];
    std::vector<bool> resets;
    for (const ChangeBatch& batch : run.batches) resets.push_back(batch.reset);
    EXPECT_EQ(resets, c.batches);
  }
}

// What the supervisor printed and each wait it asked for ("wait N ms"), in order, with the default
// delays and attempts; the waits are recorded, not slept.
std::vector<std::string> supervision_log(const std::string& script) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "w");
  async::Runtime runtime{2, 2};
  auto service = std::make_shared<FileService>(dir / "w", runtime.blocking());
  auto log = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto note = [log, mutex](std::string line) {
    std::lock_guard lock(*mutex);
    log->push_back(std::move(line));
  };
  // Default delays and attempts. Only the command, print and pause are replaced, and pause records
  // the wait and returns at once.
  SupervisorOptions options;
  options.worker_command = {"/bin/sh", "-c", script, "worker"};
  options.print = note;
  options.pause = [note](std::chrono::milliseconds delay) -> async::Task<void> {
    note("wait " + std::to_string(delay.count()) + " ms");
    co_return;
  };
  runtime.block_on([&](asio::any_io_executor) { return supervise(service, options); });
  return *log;
}

TEST(WatcherSupervisor, WaitsLongerBeforeEachNewWorkerAndNotAfterTheLast) {
  const std::string killed = "File watcher worker failed: worker exited with signal: 9 (SIGKILL)";
  const std::string unavailable = "File watcher unavailable: busy";
  const std::string stop = "File watcher worker stopped after 5 attempts; workspace APIs remain available";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> log;
  };
  // Waits grow by 250 ms per attempt, 250, 500, 750 and 1000 ms, coming only between the five
  // attempts, then the stop line. A clean exit prints nothing but the waits. A failed line without
  // retry prints once and ends with no wait and no stop line.
  const std::vector<Case> cases = {
      {"killed every time",
       "kill -9 $$",
       {killed, "wait 250 ms", killed, "wait 500 ms", killed, "wait 750 ms", killed, "wait 1000 ms", killed, stop}},
      {"a failed line asking for a retry",
       "echo '{\"type\":\"failed\",\"error\":\"busy\",\"retry\":true}'; exec sleep 30",
       {unavailable, "wait 250 ms", unavailable, "wait 500 ms", unavailable, "wait 750 ms", unavailable, "wait 1000 ms",
        unavailable, stop}},
      {"a watcher that ends with 0",
       "echo '{\"type\":\"ready\"}'",
       {"wait 250 ms", "wait 500 ms", "wait 750 ms", "wait 1000 ms", stop}},
      {"a failed line without retry: no wait",
       "echo '{\"type\":\"failed\",\"error\":\"busy\",\"retry\":false}'",
       {unavailable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supervision_log(c.script), c.log);
  }
}

}  // namespace
}  // namespace zorvane::app::workspace
