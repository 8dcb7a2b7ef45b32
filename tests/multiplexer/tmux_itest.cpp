// The tmux driver against a real tmux on a private server: the argument lists it runs, the texts
// of each failure, exact targets, and stopping.

#include "multiplexer/terminal.hpp"
#include "multiplexer/tmux.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace zorvane::multiplexer {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using test::eventually;
using test::expect_error;

// Each test gets its own multiplexer server, temporary directory and environment scope. The start
// script that SetUp writes is shared by the request helper, and a test may point it at another
// script first.
class TmuxDriver : public testing::Test {
 protected:
  void SetUp() override {
    // Exports the variables the test server needs, computed from the current PATH, so every tmux
    // call in the test reaches that server.
    for (const auto& [name, value] : mux.env(std::getenv("PATH"))) env.set(name, value);
    // Says hello once the pane's output goes to the log.
    command_file = script("start.sh", "while [ ! -e '" + (dir / "logs" / "agent.log").string() +
                                          "' ]; do sleep 0.1; done\necho hello-from-pane\nexec sleep 600\n");
  }

  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path path = dir / name;
    // The `#!/bin/sh` line plus mode 0700 make the file runnable by the owner as a command.
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // The log goes under dir/logs, which is not created here; the driver has to make the log
  // directory itself, as the "failed to create log dir" case shows.
  TerminalStartRequest request(const std::string& session, std::optional<std::string> name) const {
    TerminalStartRequest r;
    r.session = session;
    r.name = std::move(name);
    r.kind = "claude";
    r.command_file = command_file;
    r.cwd = dir.path();
    r.log_file = dir / "logs" / "agent.log";
    return r;
  }

  test::Multiplexers mux;
  test::TempDir dir;
  test::ScopedEnv env;
  fs::path command_file;
};

TEST_F(TmuxDriver, StartsWindowsAndSessionsWithExactTargetsAndLogsThePane) {
  TerminalStartRequest first = request("s", "w1");
  first.env = {{"A", "1"}, {"B", "two words"}};
  const StartedTerminal started = start_terminal(first);
  const auto& target = std::get<TmuxTarget>(started.target);
  EXPECT_EQ(target.session, "s");
  EXPECT_EQ(target.window, "w1");
  ASSERT_TRUE(target.pane_id);
  EXPECT_EQ(target.pane_id->front(), '%');
  EXPECT_EQ(started.attach_command, "tmux attach -t s");
  const std::string exec = "exec " + command_file.string();
  const std::string cat = "cat >> " + (dir / "logs" / "agent.log").string();
  const std::string cwd = dir.path().string();
  // One run: the window, its pane id, its log pipe.
  EXPECT_EQ(mux.tmux_calls(), (Calls{{"new-session", "-d",        "-P", "-F", "#{pane_id}", "-s", "s",           "-n",
                                      "w1",          "-c",        cwd,  "-e", "A=1",        "-e", "B=two words", exec,
                                      ";",           "pipe-pane", "-o", "-t", "=s:=w1",     cat}}));
  // Polls until the pane's output appears, because the log fills in asynchronously.
  EXPECT_TRUE(eventually([&] {
    return fs::exists(dir / "logs" / "agent.log") &&
           test::read_file(dir / "logs" / "agent.log").find("hello-from-pane") != std::string::npos;
  })) << "the pane's output reaches the log";

  // A session that exists: the new session it is not is tried first unless the request expects it.
  const std::vector<std::string> second_window{"new-window", "-d",        "-P", "-F", "#{pane_id}", "-t",
                                               "=s:",        "-n",        "w2", "-c", cwd,          exec,
                                               ";",          "pipe-pane", "-o", "-t", "=s:=w2",     cat};
  mux.clear_calls();
  const StartedTerminal second = start_terminal(request("s", "w2"));
  // Two calls: a new-session attempt that fails because "s" exists, then new-window into `=s:`.
  EXPECT_EQ(mux.tmux_calls().size(), 2u);
  EXPECT_EQ(mux.tmux_calls().back(), second_window);
  EXPECT_NE(std::get<TmuxTarget>(second.target).pane_id, target.pane_id);
  // Removes w2 again so that the same window can be started under session_exists.
  mux.tmux({"kill-window", "-t", "=s:=w2"});
  mux.clear_calls();
  TerminalStartRequest expected = request("s", "w2");
  expected.session_exists = true;
  start_terminal(expected);
  // With session_exists set and the session present, new-window is the only call.
  EXPECT_EQ(mux.tmux_calls(), Calls{second_window});
  // Expected but gone: the new session follows.
  mux.clear_calls();
  TerminalStartRequest stale = request("u", "w");
  stale.session_exists = true;
  const StartedTerminal fresh = start_terminal(stale);
  // Session "u" does not exist, so new-window fails first and new-session is the second call.
  EXPECT_EQ(mux.tmux_calls().size(), 2u);
  EXPECT_EQ(mux.tmux_calls().back()[0], "new-session");
  EXPECT_TRUE(exists(fresh.target));

  mux.clear_calls();
  const StartedTerminal unnamed = start_terminal(request("t", std::nullopt));
  EXPECT_EQ(std::get<TmuxTarget>(unnamed.target).window, std::nullopt);
  // Without a window name there is no `-n` word, and the pipe targets `=t:`, the session's current
  // window.
  EXPECT_EQ(mux.tmux_calls(), (Calls{{"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "t", "-c", cwd, exec, ";",
                                      "pipe-pane", "-o", "-t", "=t:", cat}}));
  // A second unnamed start in session "t" fails, and the message names only the session.
  EXPECT_EQ(expect_error<util::Error>([&] { start_terminal(request("t", std::nullopt)); }),
            "failed to start tmux target 't'");
}

TEST_F(TmuxDriver, ANewSessionAloneStartsNothingInASessionThatExists) {
  // Returns a value when the session is created, and nullopt when it already exists.
  ASSERT_TRUE(tmux::start_in_new_session(request("s", "w")));
  EXPECT_EQ(mux.tmux_calls().size(), 1u);
  EXPECT_EQ(mux.tmux_calls()[0][0], "new-session");

  mux.clear_calls();
  EXPECT_EQ(tmux::start_in_new_session(request("s", "w2")), std::nullopt);
  EXPECT_EQ(mux.tmux_calls().size(), 2u);
  // The existence check uses `=s`, an exact name, and it runs after new-session fails. Session "s"
  // keeps only its first window.
  EXPECT_EQ(mux.tmux_calls()[1], (std::vector<std::string>{"has-session", "-t", "=s"}));
  EXPECT_EQ(tmux::window_names("s"), std::vector<std::string>{"w"});

  // STANDIN_TMUX_FAIL names a tmux command that the test server makes fail.
  const test::ScopedEnv fail("STANDIN_TMUX_FAIL", "new-session");
  EXPECT_EQ(expect_error<util::Error>([&] { tmux::start_in_new_session(request("t", "w")); }),
            "failed to start tmux target 't:w'");
}

TEST_F(TmuxDriver, NamesAndValuesEndingInASemicolonStayOneWord) {
  // tmux ends a command at a word ending in ";": unescaped, "w;" would start the window with a shell
  // and leave the rest to fail as a command of its own.
  command_file = script("env.sh", "echo \"A=$A\" > " + (dir / "seen").string() + "\nexec sleep 600\n");
  // Semicolons in the session, window and env value must reach tmux unchanged.
  TerminalStartRequest semicolons = request("s;", "w;");
  semicolons.env = {{"A", "x;"}};
  const StartedTerminal started = start_terminal(semicolons);
  EXPECT_EQ(mux.sessions(), std::vector<std::string>{"s;"});
  EXPECT_EQ(tmux::window_names("s;"), std::vector<std::string>{"w;"});
  EXPECT_TRUE(exists(started.target));
  // The script writes the env value it saw, which shows "x;" arrived whole.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "seen") && test::read_file(dir / "seen") == "A=x;\n"; }));
  // A zero grace still stops the window, and the target no longer exists afterwards.
  EXPECT_NO_THROW(stop_with_grace(started.target, std::chrono::milliseconds(0)));
  EXPECT_FALSE(exists(started.target));
}

TEST_F(TmuxDriver, ACommandFilePathWithABlankAndAQuoteIsOneQuotedWord) {
  command_file = script("it's start.sh", "exec sleep 600\n");
  start_terminal(request("s", "w"));
  const std::vector<std::string> words = mux.tmux_calls().at(0);
  // The exec word quotes the whole path and escapes its quote as `'\''`.
  EXPECT_NE(std::find(words.begin(), words.end(), "exec '" + dir.path().string() + "/it'\\''s start.sh'"), words.end());
}

TEST_F(TmuxDriver, DotsAndColonsInNamesBecomeUnderscores) {
  const StartedTerminal started = start_terminal(request("a.b:c", "w.1:x"));
  // The started target holds the changed names.
  EXPECT_EQ(std::get<TmuxTarget>(started.target).session, "a_b_c");
  EXPECT_EQ(std::get<TmuxTarget>(started.target).window, "w_1_x");
  EXPECT_EQ(mux.sessions(), std::vector<std::string>{"a_b_c"});
  EXPECT_TRUE(exists(started.target));
  // The original names still find the target, so lookups apply the same change as starting does.
  EXPECT_TRUE(exists(TmuxTarget{"a.b:c", "w.1:x", std::nullopt}));
  EXPECT_TRUE(tmux::session_exists("a.b:c"));
}

TEST_F(TmuxDriver, EachFailureHasItsTextAndLeavesWhatItSays) {
  struct Case {
    std::string failing;
    std::string error;
    bool window_left;
  };
  // The third field says whether the window should outlive the failure; it is false in both cases,
  // so even a failed pipe-pane leaves no window behind.
  const std::vector<Case> cases = {
      {"new-session", "failed to start tmux target 's:w'", false},
      {"pipe-pane", "failed to configure tmux logging for 's:w'", false},
  };
  for (const Case& c : cases) {
    const test::ScopedEnv fail("STANDIN_TMUX_FAIL", c.failing);
    EXPECT_EQ(expect_error<util::Error>([&] { start_terminal(request("s", "w")); }), c.error);
    EXPECT_EQ(exists(TmuxTarget{"s", "w", std::nullopt}), c.window_left) << c.failing;
    // Kills the whole server so the next case starts from nothing.
    mux.tmux({"kill-server"});
  }

  TerminalStartRequest under_a_file = request("s", "w");
  test::write_file(dir / "file", "");
  // A regular file stands where the log directory should be, so creating the directory fails
  // before tmux is run.
  under_a_file.log_file = dir / "file" / "agent.log";
  EXPECT_EQ(expect_error<util::Error>([&] { start_terminal(under_a_file); }),
            "failed to create log dir " + (dir / "file").string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(exists(TmuxTarget{"s", "w", std::nullopt})) << "nothing starts unlogged";

  // With PATH holding only the temporary directory, tmux cannot be found. Only the start of the
  // message is checked, and the target counts as gone.
  const test::ScopedEnv no_tmux("PATH", dir.path().string());
  EXPECT_EQ(
      expect_error<util::Error>([&] { start_terminal(request("s", "w")); }).rfind("failed to start tmux target: ", 0),
      0u);
  EXPECT_FALSE(exists(TmuxTarget{"s", "w", std::nullopt})) << "a missing tmux means gone";
}

TEST_F(TmuxDriver, AGoneSessionIsNeverFoundOrStoppedThroughAnotherThatSharesItsPrefix) {
  // The exact "=" targets stop "zorvane-claude-a" and "zorvane-claude-*" from matching
  // "zorvane-claude-ab".
  const StartedTerminal other = start_terminal(request("zorvane-claude-ab", "claude"));
  for (const MultiplexerTarget& gone :
       {MultiplexerTarget{TmuxTarget{"zorvane-claude-a", "claude", std::nullopt}},
        MultiplexerTarget{TmuxTarget{"zorvane-claude-a", std::nullopt, std::nullopt}},
        MultiplexerTarget{TmuxTarget{"zorvane-claude-*", std::nullopt, std::nullopt}}}) {
    EXPECT_FALSE(exists(gone));
    // Stopping a target that does not exist does not throw.
    EXPECT_NO_THROW(stop_with_grace(gone, std::chrono::milliseconds(0)));
  }
  // Killing gone targets, with or without a window, must leave the session that shares the prefix
  // running.
  tmux::kill_target("zorvane-claude-a", std::nullopt);
  tmux::kill_target("zorvane-claude-a", "claude");
  EXPECT_FALSE(tmux::session_exists("zorvane-claude-a"));
  EXPECT_TRUE(exists(other.target));
  EXPECT_EQ(mux.sessions(), std::vector<std::string>{"zorvane-claude-ab"});
}

TEST_F(TmuxDriver, StopInterruptsThenKillsAWindowThatIgnoresTheInterruptAfterTheGrace) {
  command_file = script("stubborn.sh", "trap '' INT\nexec sleep 600\n");
  // With the "keep" window open, stopping the other windows cannot end session "s", which is
  // checked at the end.
  start_terminal(request("s", "keep"));  // the session outlives its windows
  const StartedTerminal stubborn = start_terminal(request("s", "stubborn"));
  command_file = script("polite.sh", "exec sleep 600\n");
  const StartedTerminal polite = start_terminal(request("s", "polite"));

  mux.clear_calls();
  // The script ignores SIGINT, so Ctrl-C is sent first and kill-window follows once the 300 ms
  // grace has passed.
  EXPECT_NO_THROW(stop_with_grace(stubborn.target, std::chrono::milliseconds(300)));
  EXPECT_FALSE(exists(stubborn.target));
  const Calls stubborn_calls = mux.tmux_calls();
  EXPECT_NE(std::find(stubborn_calls.begin(), stubborn_calls.end(),
                      std::vector<std::string>{"send-keys", "-t", "=s:=stubborn", "C-c"}),
            stubborn_calls.end());
  EXPECT_NE(std::find(stubborn_calls.begin(), stubborn_calls.end(),
                      std::vector<std::string>{"kill-window", "-t", "=s:=stubborn"}),
            stubborn_calls.end());

  mux.clear_calls();
  // The polite window exits on Ctrl-C within the grace, so kill-window is never sent.
  EXPECT_NO_THROW(stop_with_grace(polite.target, std::chrono::seconds(10)));
  EXPECT_FALSE(exists(polite.target));
  for (const auto& call : mux.tmux_calls()) EXPECT_NE(call[0], "kill-window") << "Ctrl-C was enough";
  EXPECT_TRUE(tmux::session_exists("s"));
}

TEST_F(TmuxDriver, SendTextPastesIntoThePaneAndPressesEnterOrTypesWhenThePasteFails) {
  // The reader appends each line it gets, so it only sees text once Enter follows it.
  command_file = script("reader.sh", "while read -r line; do echo \"got:$line\" >> \"$0.out\"; done\n");
  const StartedTerminal started = start_terminal(request("s.1", "a:b"));
  // The first text is pasted. Then load-buffer is made to fail, so the second text is typed
  // instead, and both lines must arrive in order.
  tmux::send_text(started.target, "hello world");
  {
    const test::ScopedEnv fail("STANDIN_TMUX_FAIL", "load-buffer");
    tmux::send_text(started.target, "typed it");
  }
  const fs::path out = command_file.string() + ".out";
  EXPECT_TRUE(eventually([&] { return fs::exists(out) && test::read_file(out) == "got:hello world\ngot:typed it\n"; }))
      << (fs::exists(out) ? test::read_file(out) : "nothing");
  const Calls calls = mux.tmux_calls();
  // The paste uses a buffer named from the changed session and window names. `-d` deletes the
  // buffer after use and `-p` asks for a bracketed paste.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"paste-buffer", "-d", "-p", "-b", "zorvane-s_1-a_b", "-t", "=s_1:=a_b"}),
            calls.end());
  // The fallback sends the text as literal keys with `-l`.
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), std::vector<std::string>{"send-keys", "-t", "=s_1:=a_b", "-l", "typed it"}),
      calls.end());
}

}  // namespace
}  // namespace zorvane::multiplexer
