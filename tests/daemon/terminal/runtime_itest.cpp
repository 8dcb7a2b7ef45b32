/*
 * Integration tests that spawn real commands in a pseudo-terminal through TerminalRuntime. Results
 * are observed through the fixture's event channel and the runtime's history, screen, size and
 * output broadcast. Each test spawns through the fixture, then waits for output, for close, or for
 * events such as Exited and TitleChanged, read in order from fixture.events. Input and resizing
 * need an id attached as an interactive client. Other cases cover spawn errors, input limits,
 * lagging receivers, stop escalation, the foreground check and pausing the reader for a handoff.
 */
#include "daemon/terminal/runtime.hpp"
#include "terminal_support.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::daemon::terminal {
namespace {

using test::next_event;
using test::wait_closed;
using test::wait_for_output;

// A TitleChanged event that clears the title.
const std::optional<std::optional<std::string>> kCleared{std::in_place, std::nullopt};

// The helpers return nullopt when no event arrives or the next one is another kind, so a test's
// expectation fails instead of crashing.
class TerminalRuntimeTest : public ::testing::Test {
 protected:
  std::optional<TerminalEvent> next() { return next_event(fixture.events); }

  // The next event must be Exited; gives its success flag.
  std::optional<bool> exit_success() {
    const std::optional<TerminalEvent> event = next();
    if (!event) return std::nullopt;
    // Any event other than Exited is consumed and yields nullopt.
    const auto* exited = std::get_if<TerminalEvent::Exited>(&event->kind);
    if (exited == nullptr) return std::nullopt;
    return exited->success;
  }

  // The outer optional means a TitleChanged event came. The inner one is the title, nullopt when
  // cleared, matching kCleared.
  std::optional<std::optional<std::string>> next_title() {
    const std::optional<TerminalEvent> event = next();
    if (!event) return std::nullopt;
    const auto* changed = std::get_if<TerminalEvent::TitleChanged>(&event->kind);
    if (changed == nullptr) return std::nullopt;
    return changed->title;
  }

  test::TerminalFixture fixture;
};

TEST_F(TerminalRuntimeTest, CommandOutputReachesHistoryAndScreenAndExitIsReported) {
  // The PTY turns each \n into \r\n, so the history holds CR LF while screen rows 0 and 1 hold the
  // bare text.
  auto runtime = fixture.spawn("printf 'hello\\nworld\\n'");
  ASSERT_TRUE(wait_closed(*runtime));
  ASSERT_EQ(exit_success(), true);
  EXPECT_EQ(test::history_text(*runtime), "hello\r\nworld\r\n");
  EXPECT_EQ(test::screen_row(*runtime, 0), "hello");
  EXPECT_EQ(test::screen_row(*runtime, 1), "world");

  // Sequence numbers start at 1 and grow by one per chunk.
  const std::vector<OutputChunk> chunks = runtime->history_after(0);
  ASSERT_FALSE(chunks.empty());
  // Sequence i+1 at index i shows that no chunk of this short output was dropped or skipped.
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].sequence, i + 1);
  EXPECT_EQ(runtime->last_sequence(), chunks.size());
  EXPECT_TRUE(runtime->exited());
  // The end of output by EIO is no failure: nothing follows the Exited event.
  EXPECT_FALSE(fixture.events.try_recv());
}

TEST_F(TerminalRuntimeTest, EnvironmentWorkingDirectoryAndShellAreSet) {
  // Prints the terminal type, color support, the runtime id passed as the last argument, the
  // working directory and $0 in one bracketed line. The command runs under /bin/sh in the fixture
  // directory.
  auto runtime = fixture.spawn(
      "printf '[%s|%s|%s|%s|%s]' \"$TERM\" \"$COLORTERM\" \"$ZORVANE_TERMINAL_RUNTIME_ID\" "
      "\"$(pwd)\" \"$0\"",
      24, 200, "runtime-abc");
  ASSERT_TRUE(wait_closed(*runtime));
  EXPECT_EQ(test::history_text(*runtime),
            "[xterm-256color|truecolor|runtime-abc|" + fixture.dir.path().string() + "|/bin/sh]");
}

TEST_F(TerminalRuntimeTest, ShellWithoutCommandAndZeroSizeBecomesOneRow) {
  ::unsetenv("SHELL");
  // With no command and SHELL unset, the shell falls back to /bin/sh, as checked below, and a size
  // of 0x0 is clamped to 1x1.
  auto runtime = fixture.spawn(std::nullopt, 0, 0);
  EXPECT_EQ(runtime->current_size(), pty_size(1, 1));
  runtime->attach_interactive_client("c");
  // The shell's stty size must report the resized 5 100, and exit 3 makes the exit unsuccessful.
  runtime->resize("c", 5, 100);
  runtime->write_input("c", "stty size; echo \"shell=$0\"; exit 3\r");
  ASSERT_TRUE(wait_for_output(*runtime, "5 100"));
  ASSERT_TRUE(wait_for_output(*runtime, "shell=/bin/sh"));
  EXPECT_EQ(exit_success(), false);
}

TEST_F(TerminalRuntimeTest, UnstartableTerminalsAreRefused) {
  try {
    auto missing = fixture.dir.path() / "missing";
    // The arguments are id, working directory, optional command, rows, columns, event channel and
    // executor.
    TerminalRuntime::spawn("y", missing, std::nullopt, 24, 80, fixture.events, fixture.loop.executor());
    FAIL() << "spawned in a missing directory";
  } catch (const util::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "terminal working directory does not exist: " + (fixture.dir.path() / "missing").string());
  }
  // A std::string built with an explicit length keeps the NUL byte, which would end a C string.
  // spawn rejects it.
  const std::string truncated = fixture.dir.path().string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] {
              TerminalRuntime::spawn("n", truncated, std::nullopt, 24, 80, fixture.events, fixture.loop.executor());
            }),
            "terminal working directory contains a NUL byte");
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] {
              // The command's 15 bytes also include a NUL, so it is rejected the same way.
              TerminalRuntime::spawn("c", fixture.dir.path(), std::string("true\0; rm -rf x", 15), 24, 80,
                                     fixture.events, fixture.loop.executor());
            }),
            "terminal command contains a NUL byte");
  ::setenv("SHELL", (fixture.dir.path() / "no-such-shell").c_str(), 1);
  // With no command, the shell comes from SHELL; a missing file makes spawn fail with the OS error
  // text appended.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] {
              TerminalRuntime::spawn("z", fixture.dir.path(), std::nullopt, 24, 80, fixture.events,
                                     fixture.loop.executor());
            }),
            "failed to start terminal command: No such file or directory (os error 2)");
}

TEST_F(TerminalRuntimeTest, ExitedAndClosedComeAfterTheLastOutputIsRecorded) {
  // More than a PTY buffer of output right before the exit, so the reader still has work
  // when the child is reaped.
  auto runtime = fixture.spawn("head -c 300000 /dev/zero | tr '\\0' y; echo LAST");
  // Exited arrives only after the last output is recorded, so the final chunk ends in "LAST\r\n"
  // and closed() already holds.
  ASSERT_EQ(exit_success(), true);
  EXPECT_TRUE(runtime->closed());
  const std::vector<OutputChunk> chunks = runtime->history_after(0);
  ASSERT_FALSE(chunks.empty());
  const std::string& tail = *chunks.back().bytes;
  EXPECT_EQ(tail.substr(tail.size() - 6), "LAST\r\n");
}

TEST_F(TerminalRuntimeTest, ExitStatusDecidesSuccess) {
  // Status 3 counts as failure and true as success. The second terminal gets its own id, term-2.
  fixture.spawn("exit 3");
  EXPECT_EQ(exit_success(), false);
  fixture.spawn("true", 24, 80, "term-2");
  EXPECT_EQ(exit_success(), true);
}

TEST_F(TerminalRuntimeTest, DeviceQueriesAreAnsweredWithoutAnyClient) {
  // Raw mode so the replies reach the program unechoed; the two queries that get no answer
  // come first, so any answer to them would shift every byte after it.
  auto runtime = fixture.spawn(
      "stty raw -echo; printf '\\033[H\\033[n\\033[1c\\033[c\\033[>c\\033[5n\\033[6n\\033[?6n';"
      " printf 'got:%s:end' \"$(dd bs=1 count=35 2>/dev/null | od -An -c | tr -s ' \\n' ' ')\"");
  // ESC[H homes the cursor, so both cursor reports are 1;1. The replies add up to 9+9+4+6+7 = 35
  // bytes, which is exactly what dd reads, and od shows ESC as 033.
  ASSERT_TRUE(wait_for_output(*runtime, ":end"));
  EXPECT_NE(test::history_text(*runtime).find("got: 033 [ ? 6 2 ; 2 2 c 033 [ > 0 ; 0 ; 0 c 033 [ 0 n"
                                              " 033 [ 1 ; 1 R 033 [ ? 1 ; 1 R :end"),
            std::string::npos)
      << test::history_text(*runtime);
}

// A program that asks more than its input holds and never reads it: the answers that do not fit
// are dropped and its output is still read. An answer that waited for room would stop the reader
// (and the event loop it runs on) until the program read its input.
TEST_F(TerminalRuntimeTest, AnswersThatDoNotFitTheProgramsInputAreDropped) {
  // printf repeats its format once per argument and %.0s prints nothing, so 30000 queries go out,
  // each answered with 9 bytes that the program never reads. sleep 60 keeps it alive, so seeing
  // queries-done shows that the reader kept going.
  auto runtime = fixture.spawn("stty raw -echo; printf '\\033[c%.0s' $(seq 30000); echo queries-done; sleep 60");
  ASSERT_TRUE(wait_for_output(*runtime, "queries-done")) << test::history_text(*runtime).size();
}

TEST_F(TerminalRuntimeTest, TitleChangesAreReportedOnceEach) {
  // The titles are build, build again, empty, blanks only, then next. Each read makes the script
  // wait for a return before the next title.
  auto runtime = fixture.spawn(
      "printf '\\033]0;build\\007'; read -r a; printf '\\033]2;build\\007'; read -r a; printf '\\033]2;\\007';"
      " read -r a; printf '\\033]2; \\t \\007'; read -r a; printf '\\033]2;next\\007'; read -r a");
  runtime->attach_interactive_client("c");
  // Only the first title arrives before any input, because the script then blocks on read.
  EXPECT_EQ(next_title(), std::optional<std::string>("build"));
  runtime->write_input("c", "\r\r");  // the same title again, then cleared
  EXPECT_EQ(next_title(), kCleared);
  runtime->write_input("c", "\r\r");  // cleared again, then a new title
  EXPECT_EQ(next_title(), std::optional<std::string>("next"));
  runtime->write_input("c", "\r");
  EXPECT_EQ(exit_success(), true);
}

TEST_F(TerminalRuntimeTest, InputNeedsAnInteractiveClientAndCompletesLines) {
  auto runtime = fixture.spawn("read -r line; echo \"line=$line\"");
  const auto refused = [&](const std::string& bytes) {
    try {
      // "nobody" is never attached, so every write from it is refused.
      runtime->write_input("nobody", bytes);
    } catch (const util::Error& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  // Even empty input is refused without an attachment.
  EXPECT_EQ(refused(""), "terminal input requires an interactive attachment");
  EXPECT_EQ(refused("x"), "terminal input requires an interactive attachment");

  runtime->attach_interactive_client("c");
  // Empty input from an attached client completes no lines.
  EXPECT_TRUE(runtime->write_input("c", "").empty());
  // One byte over kInputMessageLimit is refused; exactly the limit is accepted in the next test.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>(
                [&] { runtime->write_input("c", std::string(kInputMessageLimit + 1, 'x')); }),
            "terminal input exceeds the 1 MiB message limit");
  EXPECT_TRUE(runtime->write_input("c", "ab\x7f").empty());
  // write_input returns completed lines the same way scan_input_line does: "ab", delete, "c", CR
  // gives "ac". The shell's read also sees "ac".
  EXPECT_EQ(runtime->write_input("c", "c\r"), (std::vector<std::string>{"ac"}));
  ASSERT_TRUE(wait_for_output(*runtime, "line=ac"));
  EXPECT_EQ(exit_success(), true);
}

TEST_F(TerminalRuntimeTest, InputOfExactlyOneMebibyteIsWritten) {
  // Raw mode first: a canonical-mode line buffer would drop most of the bytes.
  auto runtime = fixture.spawn("stty raw -echo; echo ready; head -c 1048576 | wc -c");
  runtime->attach_interactive_client("c");
  ASSERT_TRUE(wait_for_output(*runtime, "ready"));
  // 1048576 bytes is the full limit, and wc -c prints that count only if every byte arrived.
  runtime->write_input("c", std::string(kInputMessageLimit, 'x'));
  ASSERT_TRUE(wait_for_output(*runtime, "1048576"));
}

TEST_F(TerminalRuntimeTest, SizeFollowsTheMostRecentlyActiveClient) {
  auto runtime = fixture.spawn("read -r a; stty size; read -r a; stty size");
  // A resize from an unattached id is refused.
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { runtime->resize("a", 40, 120); }),
            "terminal resize requires an interactive attachment");
  runtime->attach_interactive_client("a");
  runtime->attach_interactive_client("b");
  // A resize also makes that client the most recent, so b's resize wins next.
  runtime->resize("a", 40, 120);
  EXPECT_EQ(runtime->current_size(), pty_size(40, 120));
  runtime->resize("b", 24, 80);
  EXPECT_EQ(runtime->current_size(), pty_size(24, 80));
  runtime->write_input("a", "\r");  // typing makes a the most recent again
  EXPECT_EQ(runtime->current_size(), pty_size(40, 120));
  // stty reports the new size once a line is typed, and the emulator has been resized to match.
  ASSERT_TRUE(wait_for_output(*runtime, "40 120"));
  runtime->with_emulator([](vt::Terminal& emulator) {
    EXPECT_EQ(emulator.rows(), 40);
    EXPECT_EQ(emulator.cols(), 120);
  });

  // After a leaves, b is the most recent client that has a size.
  runtime->detach_interactive_client("a");
  EXPECT_EQ(runtime->current_size(), pty_size(24, 80));
  runtime->detach_interactive_client("b");
  EXPECT_EQ(runtime->current_size(), pty_size(24, 80));  // the last one leaving changes nothing

  // c has no size of its own, so the size stays 24 80, which the shell reports.
  runtime->attach_interactive_client("c");
  runtime->write_input("c", "\r");
  ASSERT_TRUE(wait_for_output(*runtime, "24 80"));
}

TEST_F(TerminalRuntimeTest, ResizeToTheCurrentSizePublishesNothing) {
  auto runtime = fixture.spawn("read -r a");
  runtime->attach_interactive_client("a");
  // Whether a size is published by the action: a published one is ready at once, so the wait
  // is polled once and then cancelled.
  const auto changes_after = [&](auto action) {
    namespace asio = async::asio;
    asio::io_context context;
    asio::cancellation_signal cancel;
    bool changed = false;
    // Subscribing before the action means that a size published by it counts as a change.
    SizeReceiver sizes = runtime->subscribe_size();
    action();
    asio::co_spawn(
        context,
        [&]() -> async::Task<void> {
          co_await sizes.changed();
          changed = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // poll() runs only ready work. A published size lets the coroutine finish and set changed;
    // otherwise it stays suspended until cancelled.
    context.poll();
    cancel.emit(asio::cancellation_type::all);
    // run() completes the cancelled coroutine so the context drains before returning.
    context.run();
    return changed;
  };
  EXPECT_TRUE(changes_after([&] { runtime->resize("a", 30, 90); }));
  // Resizing to the size already in effect publishes nothing.
  EXPECT_FALSE(changes_after([&] { runtime->resize("a", 30, 90); }));
  EXPECT_EQ(runtime->subscribe_size().get(), pty_size(30, 90));
}

TEST_F(TerminalRuntimeTest, HistoryKeepsTheLastFourMebibytesAndLaggingReceiversAreTold) {
  // 5,000,000 bytes is more than kMaxBytes (4 MiB), so the oldest history must be dropped.
  constexpr std::size_t kBytes = 5'000'000;
  // read holds the output back until the receiver is subscribed; -echo keeps the typed return out
  // of the output.
  auto runtime = fixture.spawn("stty -echo; read -r a; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x");
  runtime->attach_interactive_client("c");
  OutputReceiver receiver = runtime->subscribe();
  // Every chunk numbered above this sequence was broadcast after the receiver subscribed.
  const std::uint64_t subscribed_at = runtime->last_sequence();
  runtime->write_input("c", "\r");
  ASSERT_TRUE(wait_closed(*runtime));

  const std::vector<OutputChunk> kept = runtime->history_after(0);
  const std::uint64_t last = runtime->last_sequence();
  ASSERT_FALSE(kept.empty());
  std::size_t kept_bytes = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept_bytes += kept[i].bytes->size();
    // The kept chunks are consecutive and end at last.
    EXPECT_EQ(kept[i].sequence, last - kept.size() + 1 + i);
  }
  EXPECT_LE(kept_bytes, OutputHistory::kMaxBytes);
  // Trimming drops whole chunks; the 16384-byte margin assumes that no chunk is larger than that.
  EXPECT_GT(kept_bytes, OutputHistory::kMaxBytes - 16384);
  // The front no longer being 1 shows that early chunks were dropped.
  EXPECT_GT(kept.front().sequence, 1u);

  // At least 5,000,000 / 16384 reads happened, far more than the broadcast keeps.
  const std::uint64_t sent = last - subscribed_at;
  ASSERT_GT(sent, kOutputBroadcastCapacity);
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, OutputBroadcast::Received::Status::Lagged);
  // The first receive reports the lag, sent - capacity chunks missed. Then the most recent
  // kOutputBroadcastCapacity chunks follow in order.
  EXPECT_EQ(first->missed, sent - kOutputBroadcastCapacity);
  for (std::uint64_t sequence = last - kOutputBroadcastCapacity + 1; sequence <= last; ++sequence) {
    auto next = receiver.try_recv();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->status, OutputBroadcast::Received::Status::Value);
    EXPECT_EQ(next->value.sequence, sequence);
  }
  EXPECT_FALSE(receiver.try_recv());
  // after(last - 1) yields only the final chunk.
  EXPECT_EQ(runtime->history_after(last - 1).size(), 1u);
}

TEST_F(TerminalRuntimeTest, StopEscalatesToKillForProgramsIgnoringHangupAndTerminate) {
  // With HUP and TERM ignored, only a kill can end the loop.
  auto runtime = fixture.spawn("trap '' HUP TERM; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(wait_for_output(*runtime, "ready"));
  const auto started = std::chrono::steady_clock::now();
  runtime->stop();
  // Reaching the kill takes at least 750 ms, which the elapsed time checks.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(750));
  // stop() returns once the group no longer runs; the exit is reported when its event arrives.
  EXPECT_TRUE(zorvane::test::eventually([&] { return runtime->exited(); }));
  EXPECT_EQ(exit_success(), false);
  runtime->stop();  // already exited: nothing to do
}

TEST_F(TerminalRuntimeTest, StopEndsAnInteractiveShellWithHangup) {
  // A shell started without a command ends when stopped; here exited() already holds when stop()
  // returns, and either exit outcome is accepted.
  auto runtime = fixture.spawn(std::nullopt);
  runtime->stop();
  EXPECT_TRUE(runtime->exited());
  EXPECT_TRUE(exit_success().has_value());
}

TEST_F(TerminalRuntimeTest, ForegroundProcessIsRecognised) {
  auto runtime = fixture.spawn("echo pid=$$; read -r a");
  ASSERT_TRUE(wait_for_output(*runtime, "pid="));
  // The spawned child is the PTY's foreground process; the test's own pid and 0 are not.
  EXPECT_TRUE(runtime->is_foreground_process(*runtime->child_pid()));
  EXPECT_FALSE(runtime->is_foreground_process(::getpid()));
  EXPECT_FALSE(runtime->is_foreground_process(0));
}

TEST_F(TerminalRuntimeTest, PausedReaderLeavesOutputInThePty) {
  auto runtime = fixture.spawn("read -r a; echo after-pause");
  runtime->attach_interactive_client("c");
  runtime->pause_for_handoff(std::chrono::seconds(20));  // the reader parks within it, however busy the machine
  const std::uint64_t before = runtime->last_sequence();
  runtime->write_input("c", "\r");
  // The parked reader records nothing, so the sequence is unchanged until the reader is resumed.
  EXPECT_EQ(runtime->last_sequence(), before);
  runtime->resume_after_handoff();
  ASSERT_TRUE(wait_for_output(*runtime, "after-pause"));
}

}  // namespace
}  // namespace zorvane::daemon::terminal
