#include "run/recordings.hpp"
#include "run/store.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace zorvane::run {
namespace {

namespace fs = std::filesystem;

constexpr int kUpdatesPerWriter = 150;

// Runs `body` in a child process; the child's exit status is its result.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      ::fprintf(stderr, "child failed: %s\n", e.what());
    }
    ::_exit(status);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two writer processes add checkpoints to one run file while a third reads it all along: every
// update must survive and every read must see a complete run file.
TEST(ConcurrentRunUpdates, TwoWritersLoseNothing) {
  zorvane::test::TempDir dir;
  const fs::path file = dir / "run" / "run.json";
  write(file, ZorvaneRun{});

  std::vector<pid_t> writers;
  for (const char* name : {"a", "b"}) {
    writers.push_back(spawn([&, name] {
      for (int i = 0; i < kUpdatesPerWriter; ++i) {
        record_checkpoint(file, fmt::format("cp/{}-{}.bin", name, i), "test", static_cast<std::uint64_t>(i),
                          std::nullopt);
      }
      return 0;
    }));
  }
  const fs::path done = dir / "writers-done";
  const pid_t reader = spawn([&] {
    for (;;) {
      const bool last = fs::exists(done);
      const ZorvaneRun run = load(file);  // throws on an empty or partial file
      if (last || run.checkpoints.size() == 2 * kUpdatesPerWriter) return 0;
    }
  });

  for (pid_t pid : writers) EXPECT_EQ(exit_status(pid), 0);
  zorvane::test::write_file(done, "");
  EXPECT_EQ(exit_status(reader), 0);

  const ZorvaneRun run = load(file);
  std::set<std::string> paths;
  for (const RunCheckpoint& checkpoint : run.checkpoints) paths.insert(checkpoint.path);
  EXPECT_EQ(run.checkpoints.size(), 2u * kUpdatesPerWriter);
  EXPECT_EQ(paths.size(), 2u * kUpdatesPerWriter);
  for (int i = 0; i < kUpdatesPerWriter; ++i) {
    EXPECT_TRUE(paths.count(fmt::format("cp/a-{}.bin", i))) << i;
    EXPECT_TRUE(paths.count(fmt::format("cp/b-{}.bin", i))) << i;
  }
  EXPECT_EQ(test::names_in(file.parent_path()), (std::vector<std::string>{"run.json", "run.json.lock"}))
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace zorvane::run
