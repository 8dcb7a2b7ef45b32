// The attach client against a stand-in daemon on a real Unix socket, drawing on a
// pseudo-terminal that stands in for the user's terminal.

#include "pty_terminal.hpp"
#include "terminal_cli/attach.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/stand_in_terminal.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "view_mirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <future>

namespace zorvane::terminal_cli {
namespace {

namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;
using test::eventually;
using test::PtyTerminal;
using test::shows;
using zorvane::test::StandInDaemon;
using zorvane::test::StandInTerminal;

// One size for both the pty and the StandInTerminal, so the attach request and the replayed screen
// can be compared with the terminal's own picture.
constexpr std::uint16_t kRows = 12;
constexpr std::uint16_t kCols = 50;
// The bytes the guard writes on leaving; expect_restored waits for the output to end with them.
constexpr std::string_view kLeaveScreen = TerminalModeGuard::kLeaveScreen;

// The session's result: how it ended, or its failure text.
struct Result {
  // Set when attach returned normally. Otherwise failure holds the util::Error text; it stays
  // empty on success.
  std::optional<AttachExit> exit;
  std::string failure;
};

class AttachSession : public ::testing::Test {
 protected:
  // paths_ is built from dir_ and daemon_ streams terminal_, so the members must stay declared in
  // this order. The daemon listens before any session starts, and the initial mode is read before
  // any guard changes it.
  AttachSession()
      : paths_(daemon_api::paths::DaemonPaths::from_roots(dir_ / "run", dir_ / "state")),
        pty_(kRows, kCols),
        io_(pty_.io()),
        terminal_(std::make_shared<StandInTerminal>("0123456789abcdef-terminal", kRows, kCols)),
        daemon_(std::make_unique<StandInDaemon>(StandInDaemon::Script{.stream = terminal_})) {
    paths_.prepare();
    daemon_->listen(paths_.socket());
    ::tcgetattr(pty_.slave(), &initial_mode_);
  }
  ~AttachSession() override {
    // A session a failed test left running ends once no daemon answers any more.
    if (session_.valid() && session_.wait_for(0s) != std::future_status::ready) {
      // With listening stopped, reconnect attempts fail, and dropping the connections breaks the
      // live one.
      daemon_->stop_listening();
      daemon_->drop_connections();
      session_.wait();
    }
  }

  // By default the session gets a 5 s reconnect window, retried every 20 ms. timing_ lives in the
  // fixture, so the coroutine started on the async thread reads a value that outlives the call.
  void start(bool read_only = false, SessionTiming timing = {.reconnect_window = 5s, .reconnect_interval = 20ms}) {
    timing_ = timing;
    session_ = std::async(std::launch::async, [this, read_only] {
      boost::asio::io_context context;
      // attach runs as a coroutine on a private io_context on the async thread. context.run()
      // returns once it completes, and result.get() either yields the exit or rethrows the
      // util::Error captured into failure.
      auto result = boost::asio::co_spawn(context, attach(paths_, terminal_->runtime_id(), read_only, io_, timing_),
                                          boost::asio::use_future);
      context.run();
      Result out;
      try {
        out.exit = result.get();
      } catch (const util::Error& error) {
        out.failure = error.what();
      }
      return out;
    });
  }

  // Attached, and the first screen drawn.
  void wait_attached(std::size_t attachments = 1) {
    // The request count shows the n-th attach arrived, and attached_count() == 1 shows exactly one
    // connection is attached at that moment.
    ASSERT_TRUE(eventually([&] { return terminal_->attach_requests().size() == attachments; }));
    ASSERT_TRUE(eventually([&] { return terminal_->attached_count() == 1; }));
  }

  // Replays all output so far into a fresh kRows x kCols emulator and searches its rows.
  bool screen_shows(std::string_view text) const { return shows(pty_.replay(kRows, kCols), text); }

  Result finish() {
    // 15 s bounds a hung session. On timeout the daemon is cut off so that session_.get() below
    // returns instead of blocking.
    if (session_.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end; daemon calls: " << ::testing::PrintToString(control_methods())
                    << "; screen: " << pty_.output();
      // Ended by the daemon's going, so that the failure is reported rather than a hang.
      daemon_->stop_listening();
      daemon_->drop_connections();
    }
    return session_.get();
  }

  void expect_exit(AttachExit expected) {
    const Result result = finish();
    ASSERT_TRUE(result.exit) << result.failure;
    EXPECT_EQ(*result.exit, expected);
  }

  // The terminal is back as it was: mode restored, alternate screen left last.
  void expect_restored() const {
    termios mode{};
    ::tcgetattr(pty_.slave(), &mode);
    EXPECT_EQ(mode.c_lflag, initial_mode_.c_lflag);
    EXPECT_EQ(mode.c_iflag, initial_mode_.c_iflag);
    EXPECT_EQ(mode.c_oflag, initial_mode_.c_oflag);
    // wait_for is used because the last bytes may still be in flight; ends_with checks that the
    // leave sequence was the final write.
    EXPECT_TRUE(pty_.wait_for([](const std::string& out) { return out.ends_with(kLeaveScreen); }));
  }

  std::vector<std::string> control_methods() const {
    std::vector<std::string> methods;
    // Method names of the control requests, in the order the StandInTerminal received them.
    for (const protocol::Request& request : terminal_->controls()) methods.emplace_back(request.method());
    return methods;
  }

  zorvane::test::TempDir dir_;
  daemon_api::paths::DaemonPaths paths_;
  PtyTerminal pty_;
  TerminalIo io_;
  std::shared_ptr<StandInTerminal> terminal_;
  std::unique_ptr<StandInDaemon> daemon_;
  SessionTiming timing_;
  std::future<Result> session_;
  termios initial_mode_{};
  // The session refuses to run inside a terminal it would attach to.
  zorvane::test::ScopedEnv not_nested_{"ZORVANE_TERMINAL_RUNTIME_ID", std::nullopt};
};

TEST_F(AttachSession, DrawsTheTerminalForwardsKeysAndDetaches) {
  // Output written before start must appear in the first screen the session draws.
  terminal_->output("earlier output\r\n$ ");
  start();
  wait_attached();
  const protocol::AttachTerminalRequest request = terminal_->attach_requests().front();
  EXPECT_EQ(request.runtime_id, terminal_->runtime_id());
  EXPECT_FALSE(request.read_only);
  EXPECT_EQ(request.presentation, protocol::TerminalPresentation::Screen);
  EXPECT_EQ(request.rows, kRows);
  EXPECT_EQ(request.cols, kCols);
  EXPECT_FALSE(request.after_sequence);
  ASSERT_TRUE(eventually([&] { return screen_shows("earlier output"); }));

  terminal_->output("\x1b[1;33mcolour\x1b[0m and \xe4\xbd\xa0\xe5\xa5\xbd\r\n");
  terminal_->output("\x1b[5;20Hplaced");
  ASSERT_TRUE(eventually([&] { return screen_shows("placed"); }));
  // The pty's replayed picture must match the StandInTerminal's screen after colour, wide
  // characters and cursor placement.
  test::expect_same_picture(pty_.replay(kRows, kCols), terminal_->screen());

  pty_.type("ls -l\r");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "ls -l\r"; }));
  // A lone Esc is released after the paste probe's short wait.
  pty_.type("\x1b");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "ls -l\r\x1b"; }));

  // Scroll mode takes the keys until q; then they go to the terminal again. The keys after the
  // prefix command in the same read are dropped.
  const std::size_t before_scroll = pty_.output().size();
  pty_.type("\x02[dropped");
  // Searching from before_scroll counts only a switch-off written after the scroll key.
  ASSERT_TRUE(pty_.wait_for([&](const std::string& out) {
    // Mouse reporting and paste mode switched off the way only scroll mode does.
    return out.find("\x1b[?1003l\x1b[?1006l\x1b[?2004l", before_scroll) != std::string::npos;
  }));
  // In scroll mode k moves the copy cursor and q leaves. Only z, typed after that, is forwarded,
  // so the input gains just z.
  pty_.type("kkq");
  pty_.type("z");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "ls -l\r\x1bz"; })) << terminal_->input();

  pty_.type(
      "\x02"
      "d");
  expect_exit(AttachExit::Detached);
  // The only controls are the initial resize to kRows x kCols and the detach sent on Ctrl+B d.
  EXPECT_EQ(control_methods(), (std::vector<std::string>{"resize_terminal", "detach_terminal"}));
  const protocol::Request resize = terminal_->controls().front();
  EXPECT_EQ(std::get<protocol::ResizeTerminalRequest>(resize.body), (protocol::ResizeTerminalRequest{kRows, kCols}));
  expect_restored();
}

TEST_F(AttachSession, ReconnectsWhenTheConnectionDrops) {
  terminal_->output("before the drop\r\n");
  start();
  wait_attached();
  ASSERT_TRUE(eventually([&] { return screen_shows("before the drop"); }));
  const std::size_t drawn = pty_.output().size();

  // Cutting every connection makes the session draw its reconnecting notice and attach a second
  // time.
  daemon_->drop_connections();
  wait_attached(2);
  EXPECT_NE(pty_.output_since(drawn).find("\x1b[2J\x1b[H\x1b[?25l[zorvane] reconnecting..."), std::string::npos);
  terminal_->output("after the drop\r\n");
  // Both lines on screen means the picture after reconnecting carries the earlier output as well
  // as the new.
  ASSERT_TRUE(eventually([&] { return screen_shows("after the drop") && screen_shows("before the drop"); }));
  test::expect_same_picture(pty_.replay(kRows, kCols), terminal_->screen());
  pty_.type("x");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "x"; }));

  // Told to stop: detaches at once.
  ::kill(::getpid(), SIGTERM);
  expect_exit(AttachExit::Detached);
  // Sent without waiting for the answer.
  EXPECT_TRUE(eventually([&] { return control_methods().back() == "detach_terminal"; }));
  expect_restored();
}

TEST_F(AttachSession, AFailedWriteReconnectsToo) {
  start();
  wait_attached();
  // After the first resize request, so that it is a key that meets the refusal.
  ASSERT_TRUE(eventually([&] { return terminal_->controls().size() == 1; }));
  // From here the terminal refuses input, so writing "lost key" fails and triggers a reconnect.
  // "kept key", typed after the notice, must be the only input received.
  terminal_->refuse_input();
  pty_.type("lost key");
  ASSERT_TRUE(eventually([&] { return terminal_->attach_requests().size() == 2; }));
  ASSERT_TRUE(
      pty_.wait_for([](const std::string& out) { return out.find("[zorvane] reconnecting...") != std::string::npos; }));
  pty_.type("kept key");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "kept key"; })) << terminal_->input();
  pty_.type(
      "\x02"
      "d");
  expect_exit(AttachExit::Detached);
}

TEST_F(AttachSession, EndsWhenTheTerminalIsGoneAfterADrop) {
  start();
  wait_attached();
  // With the terminal forgotten, the reattach after the drop finds nothing, and the session
  // returns Ended rather than retrying.
  terminal_->forget_terminal();
  daemon_->drop_connections();
  expect_exit(AttachExit::Ended);
  expect_restored();
}

TEST_F(AttachSession, ErrorAnswersEndOrFail) {
  start();
  wait_attached();
  // The error code terminal_ended ends the session as Ended. Any other code, as in the second
  // half, makes attach fail with the message as its text.
  terminal_->send_error("terminal_ended", "the terminal process has exited");
  expect_exit(AttachExit::Ended);

  start();
  // A second session in the same fixture, so its attach is the second request the StandInTerminal
  // has seen.
  wait_attached(2);
  terminal_->send_error("something_else", "the daemon is unhappy");
  const Result result = finish();
  EXPECT_FALSE(result.exit);
  EXPECT_EQ(result.failure, "the daemon is unhappy");
  expect_restored();
}

TEST_F(AttachSession, GivesUpWhenNoDaemonAnswersWithinTheWindow) {
  // With a 300 ms window and no listener, every retry fails, and the session returns a failure
  // ending with the connect error.
  start(false, {.reconnect_window = 300ms, .reconnect_interval = 20ms});
  wait_attached();
  daemon_->stop_listening();
  daemon_->drop_connections();
  const Result result = finish();
  EXPECT_FALSE(result.exit);
  EXPECT_TRUE(result.failure.starts_with(
      "lost the terminal connection and could not reconnect within 10 seconds: failed to connect to daemon: "))
      << result.failure;
  expect_restored();
}

TEST_F(AttachSession, ReadOnlySendsNoKeysAndNoSizeButStillDetaches) {
  start(true);
  wait_attached();
  EXPECT_TRUE(terminal_->attach_requests().front().read_only);
  // In read-only mode the typed keys, the prefix followed by x, and the resize all stay local,
  // while Ctrl+B D still detaches.
  pty_.type("typed\x02x");
  pty_.set_size(20, 70);
  ::kill(::getpid(), SIGWINCH);
  pty_.type(
      "\x02"
      "D");
  expect_exit(AttachExit::Detached);
  EXPECT_EQ(terminal_->input(), "");
  EXPECT_EQ(control_methods(), (std::vector<std::string>{"detach_terminal"}));
}

TEST_F(AttachSession, WindowSizeChangesAreSentAndRedrawn) {
  terminal_->output("sized\r\n");
  start();
  wait_attached();
  ASSERT_TRUE(eventually([&] { return screen_shows("sized"); }));
  const std::size_t drawn = pty_.output().size();
  // SIGWINCH makes the session read the new size, send a second resize control and redraw in full.
  pty_.set_size(20, 70);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(eventually([&] {
    const auto controls = terminal_->controls();
    return controls.size() == 2 &&
           std::get<protocol::ResizeTerminalRequest>(controls.back().body) == protocol::ResizeTerminalRequest{20, 70};
  }));
  // A full redraw follows.
  ASSERT_TRUE(pty_.wait_for([&](const std::string& out) {
    // out.size() > drawn keeps substr in range, and searching only after drawn stops the first
    // screen's clear from counting.
    return out.size() > drawn && out.substr(drawn).find("\x1b[2J") != std::string::npos;
  }));
  pty_.type(
      "\x02"
      "d");
  EXPECT_TRUE(finish().exit);
}

TEST_F(AttachSession, EndOfKeyboardInputDetaches) {
  const std::string fifo = (dir_ / "keyboard").string();
  // A FIFO as the keyboard path lets the test end keyboard input by closing its writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open until the session has opened its end, so that it sees the keys and then the end.
  util::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  io_.keyboard = fifo;
  start();
  wait_attached();
  util::write_all(writer.get(), "bye");
  ASSERT_TRUE(eventually([&] { return terminal_->input() == "bye"; }));
  // Closing the only writer gives the session end of file on the keyboard, which it treats as a
  // detach.
  writer.reset();
  expect_exit(AttachExit::Detached);
  EXPECT_EQ(control_methods().back(), "detach_terminal");
}

TEST_F(AttachSession, FailuresBeforeAttachingLeaveTheTerminalAsItWas) {
  ::setenv("ZORVANE_TERMINAL_RUNTIME_ID", "", 1);
  // The fixture keeps the variable unset; setting it, even empty, makes attach refuse before
  // writing anything to the pty.
  start();
  Result result = finish();
  ::unsetenv("ZORVANE_TERMINAL_RUNTIME_ID");
  EXPECT_TRUE(result.failure.starts_with("nested Zorvane terminals are disabled")) << result.failure;
  EXPECT_EQ(pty_.output(), "");

  // Here the refusal comes from the daemon's answer, and expect_restored checks that the mode and
  // the final leave sequence are back afterwards.
  terminal_->forget_terminal();
  start();
  result = finish();
  EXPECT_EQ(result.failure, "terminal does not exist");
  expect_restored();

  // A keyboard path that does not exist fails when opened, with the system error text in the
  // message.
  io_.keyboard = dir_ / "missing";
  start();
  result = finish();
  EXPECT_TRUE(result.failure.starts_with("failed to open local terminal input: No such file or directory"))
      << result.failure;
  expect_restored();
}

}  // namespace
}  // namespace zorvane::terminal_cli
