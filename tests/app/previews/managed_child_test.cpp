/*
 * Exercises ManagedChild, which starts a command with both its output streams written to one log
 * file and is then polled with try_wait, ended with stop(grace) and read back with log_tail. Every
 * child here runs through the shell helper under a fresh temporary directory, and the log goes
 * into a logs/ folder that spawn has to create. The tests wait for the child through try_wait
 * before they look at its exit code or its log. They cover where a tail cut falls in UTF-8 text,
 * stopping a leader that ignores SIGTERM along with what it left in its process group, the log cap
 * under a flood, and the messages spawn fails with.
 */
#include "app/previews/managed_child.hpp"
#include "app/previews/vite_project.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

namespace zorvane::app::previews {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Runs the script through sh -c with stdin closed. The log goes under logs/, which does not exist
// yet in the new temporary directory, so every spawn here also creates that folder.
std::shared_ptr<ManagedChild> shell(const TempDir& dir, const std::string& script) {
  util::Command command("sh");
  command.arg("-c").arg(script).set_stdin(util::Stdio::null());
  return ManagedChild::spawn(std::move(command), dir.path() / "logs/child.log");
}

// Signal 0 only checks that the pid exists. A zombie still counts, so a process that ended is seen
// as gone only once it has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ManagedChild, BothStreamsReachTheLogAndItsTailCutsCleanly) {
  TempDir dir;
  // Writes "out\n" to stdout, then "err\n" to stderr, then x followed by the two bytes \303\251
  // with no newline. The whole log is 9 bytes.
  auto child = shell(dir, "echo out; echo err >&2; printf 'x\\303\\251'");
  // The result is not checked here. The dereference on the next line relies on the exit having
  // been seen.
  test::eventually([&] { return child->try_wait().has_value(); }, 30s);
  EXPECT_EQ(child->try_wait()->code(), 0);
  // The child has already ended, so a zero grace period is enough. The log is read only after
  // this.
  child->stop(0ms);
  // Asking for 1000 bytes of a 9-byte log returns all of it, in the order the script wrote its two
  // streams.
  EXPECT_EQ(child->log_tail(1000), "out\nerr\nx\xc3\xa9");
  // The cut falls inside "é": its second byte reads as U+FFFD.
  EXPECT_EQ(child->log_tail(1), "\xef\xbf\xbd");
  // Asking for zero bytes gives an empty tail. A log file that has been removed also reads as
  // empty instead of failing.
  EXPECT_EQ(child->log_tail(0), "");
  std::filesystem::remove(child->log_path());
  EXPECT_EQ(child->log_tail(100), "");
}

TEST(ManagedChild, StoppingEndsADeafLeaderAndWhatItLeftInItsGroup) {
  TempDir dir;
  // The leader ignores SIGTERM and leaves a sleeper behind in its group.
  auto child = shell(dir, "trap '' TERM; sleep 300 & echo $! > " + (dir.path() / "sleeper").string() + "; sleep 300");
  // The file can exist but still be empty for a moment between the redirect creating it and echo
  // writing to it, so both conditions are needed before it is parsed.
  test::eventually(
      [&] {
        return std::filesystem::exists(dir.path() / "sleeper") && !test::read_file(dir.path() / "sleeper").empty();
      },
      30s);
  // The file holds the pid followed by a newline, and stoi stops at that newline.
  const pid_t sleeper = std::stoi(test::read_file(dir.path() / "sleeper"));
  // The leader ignores SIGTERM, so it can only end once the 200 ms grace has run out.
  child->stop(200ms);
  // Checks the pid equal to the group id, which is the leader itself. The leader must already be
  // reaped by the time stop returns.
  EXPECT_FALSE(alive(child->process_group()));
  // The sleeper is a separate process in the leader's group. It may end a little after stop
  // returns, so it is polled.
  test::eventually([&] { return !alive(sleeper); }, 30s);
  // Once stop has run, try_wait reports no exit status.
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->stop(200ms);  // once stopped, nothing more
}

TEST(ManagedChild, WhatTheLeaderLeftIsStoppedAfterTheLeaderEnded) {
  TempDir dir;
  // The leader backgrounds a sleeper and exits at once. Its group still holds the sleeper when
  // stop is called.
  auto child = shell(dir, "sleep 300 & echo $! > " + (dir.path() / "sleeper").string());
  test::eventually([&] { return child->try_wait().has_value(); }, 30s);
  const pid_t sleeper = std::stoi(test::read_file(dir.path() / "sleeper"));
  EXPECT_TRUE(alive(sleeper));
  // Stopping after the leader has ended must still reach the leftover members of its group.
  child->stop(0ms);
  test::eventually([&] { return !alive(sleeper); }, 30s);
}

TEST(ManagedChild, AFloodedLogKeepsItsEndUnderTheCap) {
  TempDir dir;
  // Writes 20,000,000 'a' bytes (zeros run through tr), then a newline and "last line". That far
  // exceeds the cap, and the 60 s timeout allows for it.
  auto child = shell(dir, "head -c 20000000 /dev/zero | tr '\\0' 'a'; echo; echo last line");
  test::eventually([&] { return child->try_wait().has_value(); }, 60s);
  child->stop(0ms);
  // The file on disk never grows past kLogCap. The tail on the next line shows that the newest
  // bytes are the ones kept.
  EXPECT_LE(std::filesystem::file_size(child->log_path()), kLogCap);
  EXPECT_TRUE(child->log_tail(100).ends_with("a\nlast line\n"));
}

TEST(ManagedChild, FailuresNameTheLogOrTheProgram) {
  TempDir dir;
  // A regular file named "file" makes creating the folder file/sub impossible, so spawn fails
  // before any program starts.
  test::write_file(dir.path() / "file", "");
  // The inner try checks the start of the message and then rethrows, so EXPECT_THROW still sees
  // util::Error.
  EXPECT_THROW(
      {
        try {
          ManagedChild::spawn(util::Command("true"), dir.path() / "file/sub/child.log");
        } catch (const util::Error& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with("failed to create preview log directory '")) << e.what();
          throw;
        }
      },
      util::Error);
  EXPECT_THROW(
      {
        try {
          // The log folder can be made here, so this failure comes from starting the missing
          // program.
          ManagedChild::spawn(util::Command("/nonexistent/vite"), dir.path() / "child.log");
        } catch (const util::Error& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with("failed to start preview process: ")) << e.what();
          throw;
        }
      },
      util::Error);
}

}  // namespace
}  // namespace zorvane::app::previews
