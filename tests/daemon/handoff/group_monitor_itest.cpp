// The monitor of terminals taken over from another daemon: their processes are not this daemon's
// children, so an ended leader is either gone or a zombie that only its (gone) parent would reap.

#include "daemon/handoff/imported_terminal.hpp"
#include "test_support/eventually.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace zorvane::daemon::handoff {
namespace {

using test::eventually;

// A process leading a group of its own that waits until its pipe closes (at the end of the test
// at the latest), or ends at once.
struct Leader {
  explicit Leader(bool wait) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::close(fds[1]);
      char byte;
      if (wait) (void)!::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::setpgid(pid, pid);
    ::close(fds[0]);
    hold = fds[1];
  }
  ~Leader() {
    ::close(hold);
    if (!reaped) reap();
  }
  void reap() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reaped = true;
  }

  pid_t pid = -1;
  int hold = -1;
  bool reaped = false;
};

struct Watched {
  explicit Watched(pid_t group) {
    terminal::ExitReporter report{"term-" + std::to_string(group), exited, async::Watch<bool>(false), reader, {}};
    reader->mark_ended();
    start_group_monitor(group, std::move(report));
  }
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<terminal::ReaderControl> reader = std::make_shared<terminal::ReaderControl>(false);
};

TEST(GroupMonitor, ReportsALeaderThatIsAZombieOrGoneAndNotOneThatRuns) {
  const Leader ended(false);
  // Never reaped until the end: as when the daemon that started it is gone and nobody reaps
  // orphans.
  ASSERT_TRUE(eventually([&] { return util::process_is_zombie(ended.pid); }));
  Leader running(true);

  const Watched zombie(ended.pid);
  const Watched alive(running.pid);
  EXPECT_TRUE(eventually([&] { return zombie.exited->load(); }));
  EXPECT_FALSE(alive.exited->load());

  running.reap();
  EXPECT_TRUE(eventually([&] { return alive.exited->load(); }));
}

}  // namespace
}  // namespace zorvane::daemon::handoff
