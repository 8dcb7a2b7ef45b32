/*
 * Runs real child processes through Command and Child to check exit statuses, signal dispositions,
 * the three standard streams, environment, PATH lookup, working directory and descriptor
 * inheritance. Later tests cover how a child ends: kill on drop for a process or its group,
 * detaching, bounded waits and captures that kill at their limit, and ending a group whose leader
 * has already exited. The helpers look at kill(pid, 0) and /proc because a killed process lingers
 * as a zombie until someone reaps it. The last tests check TimedLineReader's deadlines and the
 * range checked_pid accepts.
 */
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace zorvane::util {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Returns the caught E; if the action throws nothing it records a failure and returns an empty
// error, so the caller's checks still run. An exception of any other type passes through.
template <class E>
E expect_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error;
  }
  ADD_FAILURE() << "expected an error";
  return E(IoErrorKind::Other, "");
}

// Returned by value so callers can go on chaining builder calls on it.
Command shell(const std::string& script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

// Whether a process with this id still exists (zombies included).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whether the process has ended: gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means no such process, which counts as ended.
  if (!std::getline(stat, line)) return true;
  // The name may hold ')', so the last one is taken; the state letter follows ") ". For "77 (a) b)
  // Z 1" the ')' after b is found and two places on lies 'Z'.
  const std::size_t after_name = line.rfind(')');
  return after_name != std::string::npos && line.size() > after_name + 2 && line[after_name + 2] == 'Z';
}

// Polls until the process has ended or the time runs out.
bool wait_gone(pid_t pid) {
  // False if the process still runs after five seconds.
  return test::eventually([&] { return process_ended(pid); }, 5s);
}

TEST(ProcessTest, ExitStatusAndSignalTexts) {
  const ExitStatus ok = shell("exit 0").spawn().wait();
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.to_string(), "exit status: 0");

  const ExitStatus failed = shell("exit 7").spawn().wait();
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.code(), 7);
  EXPECT_EQ(failed.to_string(), "exit status: 7");

  Child sleeper = Command("sleep").arg("30").spawn();
  sleeper.kill(SIGKILL);
  const ExitStatus killed = sleeper.wait();
  EXPECT_EQ(killed.signal(), SIGKILL);
  // A process ended by a signal has no exit code.
  EXPECT_FALSE(killed.code());
  EXPECT_EQ(killed.to_string(), "signal: 9 (SIGKILL)");
  // Once waited for, the pid may belong to someone else: kill does nothing.
  EXPECT_NO_THROW(sleeper.kill(SIGKILL));
}

TEST(ProcessTest, ChildrenStartWithTheDefaultInterruptWhileTheParentIgnoresIt) {
  // A shell keeps a signal ignored on entry ignored, so only a reset before exec lets this end.
  const auto previous = std::signal(SIGINT, SIG_IGN);
  Command command("sh");
  command.args({"-c", "kill -INT $$; echo survived"});
  const Output out = command.output();
  // Restored right after the run, so later tests do not run with SIGINT ignored.
  std::signal(SIGINT, previous);
  EXPECT_EQ(out.status.signal(), SIGINT) << out.stdout_data;
}

TEST(ProcessTest, TryWaitDoesNotBlock) {
  Child child = shell("read line; exit 3").set_stdin(Stdio::piped()).spawn();
  // Empty while the shell still blocks on read.
  EXPECT_FALSE(child.try_wait());
  write_all(child.stdin_pipe().get(), "go\n");
  child.stdin_pipe().reset();
  std::optional<ExitStatus> status;
  test::eventually([&] { return (status = child.try_wait()).has_value(); }, 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
  // The status found by try_wait is kept: wait afterwards still gives 3.
  EXPECT_EQ(child.wait().code(), 3);
}

TEST(ProcessTest, PipesCarryAllThreeStreams) {
  // The test never closes the stdin pipe, so cat only sees end of input if wait_with_output closes
  // it first.
  Child child = shell("cat; echo err >&2")
                    .set_stdin(Stdio::piped())
                    .set_stdout(Stdio::piped())
                    .set_stderr(Stdio::piped())
                    .spawn();
  write_all(child.stdin_pipe().get(), "hello through a pipe");
  const Output output = child.wait_with_output();
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_data, "hello through a pipe");
  EXPECT_EQ(output.stderr_data, "err\n");
}

TEST(ProcessTest, OutputCapturesLargeStreamsWithoutDeadlock) {
  // More than a pipe buffer on both streams at once.
  const Output output = shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 2").output();
  EXPECT_EQ(output.status.code(), 2);
  EXPECT_EQ(output.stdout_data.size(), 300000u);
  EXPECT_EQ(output.stderr_data.size(), 200000u);
}

TEST(ProcessTest, EnvironmentInheritSetRemoveClear) {
  test::ScopedEnv env;
  env.set("ZORVANE_PROCESS_TEST_INHERITED", "parent").set("ZORVANE_PROCESS_TEST_REMOVED", "gone");
  // ${VAR-unset} gives "unset" only for an unset variable, not an empty one, so it tells
  // env_remove apart from an empty value; "a=b c" checks that '=' and spaces pass through.
  const Output inherited = shell(
                               "printf '%s|%s|%s' \"$ZORVANE_PROCESS_TEST_INHERITED\" "
                               "\"${ZORVANE_PROCESS_TEST_REMOVED-unset}\" \"$ZORVANE_PROCESS_TEST_SET\"")
                               .env("ZORVANE_PROCESS_TEST_SET", "a=b c")
                               .env_remove("ZORVANE_PROCESS_TEST_REMOVED")
                               .output();
  EXPECT_EQ(inherited.stdout_data, "parent|unset|a=b c");

  // After env_clear nothing is inherited, so env prints only the one variable set afterwards.
  const Output cleared = Command("/usr/bin/env").env_clear().env("ONLY", "1").output();
  EXPECT_EQ(cleared.stdout_data, "ONLY=1\n");
}

TEST(ProcessTest, ProgramLookupUsesPath) {
  test::TempDir dir;
  const auto script = dir / "zorvane-test-tool";
  {
    // Closed at the end of the block, so no open writer is left on the script when it is executed.
    UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    write_all(fd.get(), "#!/bin/sh\necho found \"$1\"\n");
  }
  const Output output =
      Command("zorvane-test-tool").arg("it").env("PATH", "/nonexistent:" + dir.path().native()).output();
  EXPECT_EQ(output.stdout_data, "found it\n");
}

TEST(ProcessTest, WorkingDirectory) {
  test::TempDir dir;
  const Output output = Command("pwd").current_dir(dir.path()).output();
  EXPECT_EQ(output.stdout_data, dir.path().native() + "\n");
}

TEST(ProcessTest, StartFailuresReportTheOsError) {
  const auto expect_failure = [](const Command& command, IoErrorKind kind, const std::string& suffix) {
    try {
      command.spawn();
      ADD_FAILURE() << "spawn succeeded for " << command.program();
    } catch (const IoError& error) {
      EXPECT_EQ(error.kind(), kind);
      const std::string text = error.what();
      // The length check makes sure an error description comes before the os error suffix.
      EXPECT_TRUE(text.size() > suffix.size() && text.ends_with(suffix)) << text;
    }
  };
  test::TempDir dir;
  expect_failure(Command("/nonexistent/program"), IoErrorKind::NotFound, " (os error 2)");
  expect_failure(Command("zorvane-no-such-program-anywhere"), IoErrorKind::NotFound, " (os error 2)");
  // A missing working folder, like a missing program, is reported by spawn itself as NotFound.
  expect_failure(Command("/bin/true").current_dir(dir / "missing"), IoErrorKind::NotFound, " (os error 2)");
  const auto not_executable = dir / "plain";
  { UniqueFd fd(::open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }
  expect_failure(Command(not_executable), IoErrorKind::PermissionDenied, " (os error 13)");
  expect_failure(Command("/bin/true").set_stdout(Stdio::file(dir / "missing" / "out.log")), IoErrorKind::NotFound,
                 " (os error 2)");
}

TEST(ProcessTest, FilesAndDescriptorsAsStreams) {
  test::TempDir dir;
  const auto log = dir / "out.log";
  // The second argument appends, so both runs land in one file; the file is created with mode
  // 0600.
  shell("echo one").set_stdout(Stdio::file(log, true, 0600)).spawn().wait();
  shell("echo two >&2").set_stderr(Stdio::file(log, true, 0600)).spawn().wait();
  EXPECT_EQ(test::read_file(log), "one\ntwo\n");
  struct stat info;
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // With only a path the file is truncated: "one" and "two" are gone.
  shell("echo three").set_stdout(Stdio::file(log)).spawn().wait();
  EXPECT_EQ(test::read_file(log), "three\n");

  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // The child writes through the caller's O_APPEND descriptor, so its line follows "three".
  shell("echo four").set_stdout(Stdio::fd(fd.get())).set_stdin(Stdio::null()).spawn().wait();
  EXPECT_EQ(test::read_file(log), "three\nfour\n");
  // The caller's descriptor stays open and usable.
  write_all(fd.get(), "five\n");
  EXPECT_EQ(test::read_file(log), "three\nfour\nfive\n");
}

TEST(ProcessTest, KeptDescriptorReachesTheChild) {
  auto [read_end, write_end] = make_pipe();
  const std::string script = "echo kept >&" + std::to_string(write_end.get());
  // keep_fd lets the write end cross exec even though it is close-on-exec.
  Child child = shell(script).keep_fd(write_end.get()).spawn();
  // The parent's copy is closed so read_to_end ends once the child has exited.
  write_end.reset();
  EXPECT_EQ(read_to_end(read_end.get()), "kept\n");
  EXPECT_TRUE(child.wait().success());

  // Without keep_fd the close-on-exec descriptor is not there.
  auto [read2, write2] = make_pipe();
  // The braces with 2>/dev/null hide the shell's bad descriptor message; the failed echo makes the
  // shell exit non-zero.
  Child other = shell("{ echo lost >&" + std::to_string(write2.get()) + "; } 2>/dev/null").spawn();
  write2.reset();
  EXPECT_EQ(read_to_end(read2.get()), "");
  EXPECT_FALSE(other.wait().success());
}

TEST(ProcessTest, DescriptorsWithoutCloseOnExecDoNotLeakIntoTheChild) {
  // Sockets opened by libraries often lack close-on-exec; a child must not inherit them.
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);  // deliberately without O_CLOEXEC
  UniqueFd read_end(raw[0]);
  UniqueFd write_end(raw[1]);
  // Even without close-on-exec the descriptor is absent in the child, so the echo fails and
  // nothing reaches the pipe.
  Child child = shell("{ echo leaked >&" + std::to_string(raw[1]) + "; } 2>/dev/null").spawn();
  write_end.reset();
  EXPECT_EQ(read_to_end(read_end.get()), "");
  EXPECT_FALSE(child.wait().success());
}

TEST(ProcessTest, NewProcessGroupAndSession) {
  Child grouped = shell("ps -o pgid= -p $$").new_process_group().set_stdout(Stdio::piped()).spawn();
  const std::string pgid = read_to_end(grouped.stdout_pipe().get());
  // ps reports the shell's own group, which equals the child's pid: the child leads a new group.
  EXPECT_EQ(std::stoi(pgid), grouped.pid());
  grouped.wait();

  Child session = shell("ps -o sid= -p $$").new_session().set_stdout(Stdio::piped()).spawn();
  const std::string sid = read_to_end(session.stdout_pipe().get());
  // Likewise the child leads a new session.
  EXPECT_EQ(std::stoi(sid), session.pid());
  session.wait();
}

TEST(ProcessTest, KillOnDropKillsTheProcess) {
  pid_t pid;
  {
    Child child = Command("sleep").arg("30").kill_on_drop(KillOnDrop::Process).spawn();
    pid = child.pid();
    EXPECT_TRUE(process_exists(pid));
  }
  // Killed and reaped by the destructor: no zombie remains.
  EXPECT_FALSE(process_exists(pid));
}

TEST(ProcessTest, KillOnDropGroupTakesGrandchildren) {
  auto [read_end, write_end] = make_pipe();
  pid_t grandchild = 0;
  {
    Child child = shell("sleep 30 & echo $!; wait")
                      .new_process_group()
                      .set_stdout(Stdio::fd(write_end.get()))
                      .kill_on_drop(KillOnDrop::Group)
                      .spawn();
    write_end.reset();
    std::string line;
    char c;
    while (read_some(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    EXPECT_TRUE(process_exists(grandchild));
  }
  // Killed with its group; whoever adopts it reaps it later.
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(ProcessTest, EndingWithTheGroupTakesWhatTheChildLeftBehindEvenIgnoringSigterm) {
  // The child exits at once and leaves, in its group, a grandchild that ignores SIGTERM.
  auto [read_end, write_end] = make_pipe();
  Child child =
      shell("trap '' TERM; sleep 30 & echo $!").new_process_group().set_stdout(Stdio::fd(write_end.get())).spawn();
  write_end.reset();
  std::string line;
  char c;
  while (read_some(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_TRUE(test::eventually([&] { return child.has_ended(); }, 10s));
  // Not reaped by looking: the group's id stays taken.
  EXPECT_TRUE(process_exists(child.pid()));
  EXPECT_FALSE(process_ended(grandchild));
  // Code 0 is the child's own exit; the grandchild that ignores SIGTERM is still gone afterwards
  // within the 200 ms bound.
  EXPECT_EQ(child.end_with_group(200ms).code(), 0);
  EXPECT_TRUE(wait_gone(grandchild));
  EXPECT_FALSE(process_exists(child.pid()));
}

TEST(ProcessTest, GroupKillWithoutAGroupFallsBackToTheProcess) {
  pid_t pid;
  {
    // Without new_process_group the child leads no group, yet dropping it still ends the process.
    Child child = Command("sleep").arg("30").kill_on_drop(KillOnDrop::Group).spawn();
    pid = child.pid();
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ProcessTest, DetachedChildOutlivesItsHandle) {
  pid_t pid;
  {
    Child child = Command("sleep").arg("30").kill_on_drop(KillOnDrop::Process).spawn();
    pid = child.pid();
    // After detach the destructor neither kills nor reaps, so the test kills and reaps the sleep
    // itself.
    child.detach();
  }
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessTest, BoundedCaptureKillsTheWholeGroupAtItsLimit) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps the pipes open: only killing the group ends the capture.
  const IoError error = expect_error_of<IoError>([&] {
    // The subshell's sleep holds the pipes open, so waiting for end of output alone would last 30
    // seconds.
    shell("(sleep 30; echo late) & echo $! > " + (dir / "pid").string() + "; echo early; sleep 30")
        .output_within(2s);  // time for the shell to write the pid, however busy the machine
  });
  // Far below the 30-second sleeps, so the capture stopped at its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(error.kind(), IoErrorKind::TimedOut);
  EXPECT_STREQ(error.what(), "timed out after 2 seconds");
  // The subshell's pid from the file is ended too, so the whole group was killed, not just the
  // shell.
  EXPECT_TRUE(wait_gone(std::stoi(test::read_file(dir / "pid"))));

  const Output quick = shell("echo out; echo err >&2; exit 3").output_within(10s);
  EXPECT_EQ(quick.status.code(), 3);
  EXPECT_EQ(quick.stdout_data, "out\n");
  EXPECT_EQ(quick.stderr_data, "err\n");
  // Whole seconds print without a fraction; 100 ms prints as 0.1 seconds.
  EXPECT_STREQ(timed_out(10s).what(), "timed out after 10 seconds");
}

TEST(ProcessTest, BoundedWaitKillsAndReaps) {
  Child sleeper = Command("sleep").arg("30").spawn();
  const pid_t pid = sleeper.pid();
  // Timing out throws TimedOut and does not leave the sleep running.
  EXPECT_EQ(expect_error_of<IoError>([&] { sleeper.wait_within(100ms); }).kind(), IoErrorKind::TimedOut);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(shell("exit 4").spawn().wait_within(10s).code(), 4);
}

TEST(ProcessTest, WaitForLeavesALiveChildRunning) {
  Child child = shell("sleep 30").new_process_group().kill_on_drop(KillOnDrop::Group).spawn();
  // Unlike wait_within, wait_for returns empty at its bound and leaves the child alive.
  EXPECT_FALSE(child.wait_for(50ms));
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "still running after the bound";
  child.kill_group(SIGTERM);
  const std::optional<ExitStatus> status = child.wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST(ProcessTest, AReapedChildsGroupIsNeverSignalled) {
  Child child = shell("exit 0").new_process_group().spawn();
  child.wait();
  // Its pid, and so the group id, may already be someone else's.
  EXPECT_NO_THROW(child.kill_group(SIGKILL));
  EXPECT_NO_THROW(child.kill(SIGKILL));
}

TEST(LineReaderTest, LinesEndOfInputAndDeadline) {
  Command command = shell("printf 'one\\ntwo\\n'; sleep 0.2; printf 'three'");
  command.set_stdout(Stdio::piped());
  Child child = command.spawn();
  TimedLineReader reader(child.stdout_pipe().get(), 4);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EXPECT_EQ(reader.read_line(deadline, 10s), "one");
  EXPECT_EQ(reader.read_line(deadline, 10s), "two");
  // The final text without a newline still comes back as a line at end of input; the next call
  // gives nullopt.
  EXPECT_EQ(reader.read_line(deadline, 10s), "three");
  EXPECT_EQ(reader.read_line(deadline, 10s), std::nullopt);
  child.wait();

  Command silent("sleep");
  silent.arg("30");
  silent.set_stdout(Stdio::piped()).kill_on_drop(KillOnDrop::Process);
  Child quiet = silent.spawn();
  TimedLineReader waiting(quiet.stdout_pipe().get());
  const IoError error =
      expect_error_of<IoError>([&] { waiting.read_line(std::chrono::steady_clock::now() + 100ms, 100ms); });
  EXPECT_STREQ(error.what(), "timed out after 0.1 seconds");
}

TEST(CheckedPid, RefusesValuesThatSignalGroups) {
  // Accepted: 1 to 2147483647. Refused: 0, -1 and other negatives, which kill would treat as the
  // caller's group, every process or a group, and values beyond the 32-bit range.
  EXPECT_EQ(checked_pid(1), 1);
  EXPECT_EQ(checked_pid(2147483647), 2147483647);
  EXPECT_FALSE(checked_pid(0));
  EXPECT_FALSE(checked_pid(-1));
  EXPECT_FALSE(checked_pid(-12345));
  EXPECT_FALSE(checked_pid(2147483648));
  EXPECT_FALSE(checked_pid(INT64_MAX));
}

}  // namespace
}  // namespace zorvane::util
