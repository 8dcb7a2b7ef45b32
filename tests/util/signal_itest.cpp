/*
 * Exercises the signal helpers on real processes: a shell that execs sleep in a new process group,
 * with the whole group killed when the Child is dropped, so a failing assertion leaves no sleeper
 * behind. Group ids 0, 1 and negative ones must be refused with EINVAL, and a reaped pid must read
 * as gone without signalling it throwing.
 */
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/signal.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

namespace zorvane::util {
namespace {

Child sleeper_in_own_group() {
  return Command("/bin/sh").arg("-c").arg("exec sleep 30").new_process_group().kill_on_drop(KillOnDrop::Group).spawn();
}

TEST(Signal, GroupIdsThatWouldReachEveryProcessAreRefused) {
  // Signal 0 only: should the guard ever fail, nothing is sent.
  for (const pid_t group : {0, 1, -1, -12345}) {
    try {
      signal_process_group(group, 0);
      ADD_FAILURE() << "group " << group << " was signalled";
    } catch (const IoError& error) {
      EXPECT_EQ(error.raw_os_error(), EINVAL) << group;
    }
  }
}

TEST(Signal, AGroupSignalReachesTheLeaderAndAGoneProcessIsNoError) {
  Child child = sleeper_in_own_group();
  const pid_t pid = child.pid();
  EXPECT_TRUE(signal_reaches(pid));
  EXPECT_TRUE(process_exists(pid));
  signal_process_group(pid, SIGTERM);
  // Waiting reaps the child, which is what lets the checks below see its id as naming nothing.
  EXPECT_EQ(child.wait().signal(), SIGTERM);

  // Reaped: the id names nothing now.
  EXPECT_FALSE(signal_reaches(pid));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_NO_THROW(signal_process(pid, SIGTERM));
  EXPECT_NO_THROW(signal_process_group(pid, SIGTERM));
}

TEST(Signal, SignalProcessReachesOneProcess) {
  Child child = sleeper_in_own_group();
  signal_process(child.pid(), SIGKILL);
  EXPECT_EQ(child.wait().signal(), SIGKILL);
}

}  // namespace
}  // namespace zorvane::util
