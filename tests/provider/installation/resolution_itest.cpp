/*
 * Tests resolve_provider_binary, which finds, checks and, under the install policy, installs an
 * agent CLI for a kind and an optional version. Each test runs with a private HOME and
 * ZORVANE_HOME and a PATH of programs from StandInPrograms, whose behaviour the STANDIN_*
 * variables steer and whose calls can be read back. Progress lines go into a pipe used as the
 * terminal output. The tests cover the order of checks, explicit programs, the never, if-missing
 * and prompt policies, Claude's search order, script installs, and two processes racing to install
 * one version.
 */
#include "json/codec.hpp"
#include "provider/installation/resolution.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zorvane::provider::installation {
namespace {

namespace fs = std::filesystem;
using test::expect_error;
using vocabulary::InstallPolicy;

// A user with a private home, program home and PATH of stand-ins; progress lines are collected.
class Resolve : public testing::Test {
 protected:
  // Managed installs go below ZORVANE_HOME, so each test gets an empty provider tree of its own.
  void SetUp() override {
    fs::create_directories(home_ / "home");
    env_.set("HOME", (home_ / "home").string()).set("ZORVANE_HOME", (home_ / "zorvane").string());
    for (const auto& [name, value] : stand_ins_.env()) env_.set(name, value);
    // The STANDIN_* variables are cleared so each test starts with default program behaviour;
    // tests set them to make a program fail, hang, print junk or wait.
    env_.unset("STANDIN_MODE").unset("STANDIN_MODE_FOR").unset("STANDIN_MODE_ARGS").unset("STANDIN_DELAY");
    // The read end is non-blocking, so progress() drains what has been written and returns instead
    // of waiting for more.
    auto [read_end, write_end] = util::make_pipe();
    progress_read_ = std::move(read_end);
    progress_write_ = std::move(write_end);
    ::fcntl(progress_read_.get(), F_SETFL, O_NONBLOCK);
    // Terminal input is /dev/null, so the prompt policy has no terminal to ask on; PromptAnswers
    // replaces both ends with a pty.
    null_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    options_.terminal_input = null_.get();
    options_.terminal_output = progress_write_.get();
    // Bound on each --version probe; the hang test shortens it to 300 ms.
    options_.version_limit = std::chrono::seconds(10);
  }

  ResolvedProviderBinary resolve(const std::string& kind, std::optional<std::string> version, InstallPolicy policy,
                                 std::optional<fs::path> program = std::nullopt) {
    // The fixture's options are passed on each call, so a test that changes options_ affects its
    // later resolves.
    return resolve_provider_binary(kind, program, version, policy, options_);
  }
  std::string failure(const std::string& kind, std::optional<std::string> version, InstallPolicy policy,
                      std::optional<fs::path> program = std::nullopt) {
    // Returns the message of the util::Error thrown, for exact comparison.
    return expect_error<util::Error>([&] { resolve(kind, version, policy, program); });
  }
  std::string progress() {
    char buffer[4096];
    std::string text;
    // Stops when read returns 0 or -1; the write end stays open, so an empty pipe ends the loop
    // through EAGAIN rather than end of file.
    for (ssize_t n; (n = ::read(progress_read_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  // The managed folder of one kind, below ZORVANE_HOME/providers.
  fs::path providers(const std::string& kind) const { return home_ / "zorvane" / "providers" / kind; }
  // A program that reports `version_line` for --version.
  fs::path fake(const fs::path& path, const std::string& version_line, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "#!/bin/sh\necho '" + version_line + "'\n");
    // The mode lets a test make a file that is not executable, such as 0644.
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
  }

  test::TempDir home_;
  test::StandInPrograms stand_ins_;
  test::ScopedEnv env_;
  util::UniqueFd progress_read_, progress_write_, null_;
  ResolveOptions options_;
};

TEST_F(Resolve, VersionIsCheckedBeforeTheKindAndAnythingElse) {
  // The version is checked first: even an unknown kind gets the version error, and a version of
  // only dots is refused.
  EXPECT_EQ(failure("nope", "1 2", InstallPolicy::IfMissing),
            "invalid agent CLI version '1 2'; versions may contain only ASCII letters, digits, '.', '-', '_', and '+'");
  EXPECT_EQ(failure("codex", "..", InstallPolicy::IfMissing),
            "invalid agent CLI version '..'; versions may contain only ASCII letters, digits, '.', '-', '_', and '+'");
  // Only with no version does the unknown kind itself become the error.
  EXPECT_EQ(failure("nope", std::nullopt, InstallPolicy::IfMissing), "unknown agent kind 'nope'");
  // Failing these checks creates no provider folder and runs no installer.
  EXPECT_FALSE(fs::exists(home_ / "zorvane"));
  EXPECT_TRUE(stand_ins_.calls("npm").empty());
}

TEST_F(Resolve, ExplicitProgramIgnoresThePolicy) {
  stand_ins_.add("codex");
  const fs::path program = stand_ins_.bin() / "codex";
  for (InstallPolicy policy : {InstallPolicy::Never, InstallPolicy::Prompt, InstallPolicy::IfMissing}) {
    // An explicit program with the wrong version fails under every policy; nothing is installed,
    // and the message names the canonical path.
    EXPECT_EQ(failure("codex", "9.9.9", policy, program),
              "requested codex version 9.9.9, but " + fs::canonical(program).string() + " reports 0.46.0");
  }
  // A bare name is looked up in PATH; the result is canonicalised and its source is Explicit.
  const auto found = resolve("codex", "0.46.0", InstallPolicy::Never, fs::path("codex"));
  EXPECT_EQ(found.path, fs::canonical(program));
  EXPECT_EQ(found.source, ResolutionSource::Explicit);
  // Serialised result: provider, path, requested and detected version, and source in lower case.
  EXPECT_EQ(json::to_compact(found),
            R"({"provider":"codex","path":")" + found.path.string() +
                R"(","requested_version":"0.46.0","detected_version":"0.46.0","source":"explicit"})");

  // A relative program path is resolved against the working directory at call time, which is
  // restored right after.
  const fs::path relative_dir = home_ / "cwd";
  fake(relative_dir / "tools" / "codex", "codex-cli 1.0.0");
  const fs::path previous = fs::current_path();
  fs::current_path(relative_dir);
  const auto relative = resolve("codex", std::nullopt, InstallPolicy::Never, fs::path("tools/codex"));
  fs::current_path(previous);
  EXPECT_EQ(relative.path, fs::canonical(relative_dir / "tools" / "codex"));
  // With no version requested, requested_version serialises to null.
  EXPECT_EQ(json::to_compact(relative.requested_version), "null");

  test::write_file(home_ / "empty", "");
  fs::permissions(home_ / "empty", fs::perms::owner_all);
  fake(home_ / "plain", "codex-cli 1.0.0", 0644);
  // An empty file fails as not a non-empty file even with every permission bit set.
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never, home_ / "empty"),
            "agent binary is not a non-empty file: " + (home_ / "empty").string());
  // A file that reports a version but has mode 0644 fails as not executable before any probe.
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never, home_ / "plain"),
            "agent binary is not executable: " + (home_ / "plain").string());
  // A missing bare name and a missing path give different messages; only the path carries the OS
  // error text.
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never, fs::path("missing-codex")),
            "agent binary 'missing-codex' was not found in PATH");
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never, home_ / "gone"),
            "agent binary was not found at " + (home_ / "gone").string() + ": No such file or directory (os error 2)");
  // None of these explicit failures called npm.
  EXPECT_TRUE(stand_ins_.calls("npm").empty());
}

TEST_F(Resolve, NeverReportsAMissingOrUnsuitableProgram) {
  // Under never a missing program is an error that names the install command, with @latest when no
  // version is asked for.
  EXPECT_EQ(
      failure("codex", std::nullopt, InstallPolicy::Never),
      "codex is not installed; install it with `npm install -g @openai/codex@latest` or use install='if-missing'");
  stand_ins_.add("codex");
  // The codex in PATH reports 0.46.0, so asking for 0.47.0 counts as not installed, with the
  // pinned version in the hint.
  EXPECT_EQ(failure("codex", "0.47.0", InstallPolicy::Never),
            "codex version 0.47.0 is not installed; install it with `npm install -g @openai/codex@0.47.0` or use "
            "install='if-missing'");
  // A program in PATH reporting the asked version is taken as Discovered.
  EXPECT_EQ(resolve("codex", "0.46.0", InstallPolicy::Never).source, ResolutionSource::Discovered);
  // The hint depends on the kind: kimi's uses uv and ==version.
  EXPECT_EQ(failure("kimi", "2.0", InstallPolicy::Never),
            "kimi version 2.0 is not installed; install it with `uv tool install kimi-cli==2.0` or use "
            "install='if-missing'");
  // Found, but its probe fails: under never that failure is the answer.
  env_.set("STANDIN_MODE", "fail");
  // With STANDIN_MODE=fail the probe exits with status 1, and under never that probe error itself
  // is the answer rather than "not installed".
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never),
            fs::canonical(stand_ins_.bin() / "codex").string() +
                " --version exited with exit status: 1: codex stand-in failed as asked");
  // A hanging probe ends at its bound.
  env_.set("STANDIN_MODE", "hang");
  // The limit shows in the message in seconds: 300 ms as 0.3.
  options_.version_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Never),
            "failed to run " + fs::canonical(stand_ins_.bin() / "codex").string() +
                " --version: timed out after 0.3 seconds");
}

TEST_F(Resolve, IfMissingInstallsEachKindIntoItsManagedFolder) {
  stand_ins_.add("npm");
  stand_ins_.add("uv");
  // A pinned codex is installed by npm with --prefix into providers/codex/<version>, and a lock
  // file for that version is left in locks.
  const auto codex = resolve("codex", "0.47.0", InstallPolicy::IfMissing);
  EXPECT_EQ(codex.source, ResolutionSource::Installed);
  EXPECT_EQ(codex.detected_version, "0.47.0");
  EXPECT_EQ(codex.path, fs::canonical(providers("codex") / "0.47.0" / "node_modules/@openai/codex/bin/codex.js"));
  EXPECT_EQ(stand_ins_.calls("npm"),
            (std::vector<std::vector<std::string>>{
                {"install", "--prefix", (providers("codex") / "0.47.0").string(), "@openai/codex@0.47.0"}}));
  EXPECT_TRUE(fs::exists(providers("codex") / "locks" / "0.47.0.lock"));

  // Without a version kimi goes into the folder named latest, installed by uv with --force; the
  // detected version comes from the installed program's probe.
  const auto kimi = resolve("kimi", std::nullopt, InstallPolicy::IfMissing);
  EXPECT_EQ(kimi.source, ResolutionSource::Installed);
  EXPECT_EQ(kimi.detected_version, "1.4.0");
  EXPECT_TRUE(fs::exists(providers("kimi") / "latest" / "tools" / "kimi-cli" / "pyvenv.cfg"));
  // One progress line per install, in call order, each naming the command it ran.
  EXPECT_EQ(progress(), "Installing codex version 0.47.0: npm install --prefix " +
                            (providers("codex") / "0.47.0").string() +
                            " @openai/codex@0.47.0\nInstalling kimi: uv tool install --force kimi-cli\n");

  // Installed once; afterwards it is discovered.
  EXPECT_EQ(resolve("codex", "0.47.0", InstallPolicy::IfMissing).source, ResolutionSource::Discovered);
  // The second resolve finds the earlier install, so npm still has exactly one call.
  EXPECT_EQ(stand_ins_.calls("npm").size(), 1u);
  // The lock file of a version with other characters.
  env_.set("STANDIN_MODE", "fail").set("STANDIN_MODE_FOR", "npm");
  // npm is made to fail, so the install error names the kind and version and gives npm's exit
  // status.
  EXPECT_EQ(failure("codex", "1.2.3+build", InstallPolicy::IfMissing),
            "failed to install Codex 1.2.3+build: command exited with exit status: 1");
  // '+' becomes '_' in the lock file name, and the lock is left even though the install failed.
  EXPECT_TRUE(fs::exists(providers("codex") / "locks" / "1.2.3_build.lock"));
}

TEST_F(Resolve, InstallersNeedTheirToolsAndAResult) {
  // Each kind's installer needs its own tool in PATH: npm for codex, uv for kimi, curl for claude.
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::IfMissing), "Codex installer requires 'npm' in PATH");
  EXPECT_EQ(failure("kimi", std::nullopt, InstallPolicy::IfMissing), "Kimi installer requires 'uv' in PATH");
  EXPECT_EQ(failure("claude", std::nullopt, InstallPolicy::IfMissing), "Claude installer requires 'curl' in PATH");
  stand_ins_.add("npm");
  // npm in junk mode completes without leaving a matching codex, which is reported with the
  // install command to run by hand.
  env_.set("STANDIN_MODE", "junk").set("STANDIN_MODE_FOR", "npm");
  EXPECT_EQ(failure("codex", "0.5.0", InstallPolicy::IfMissing),
            "codex installation completed but no matching binary was found; expected npm install -g "
            "@openai/codex@0.5.0");
}

TEST_F(Resolve, PromptWithoutATerminalAsksNothing) {
  stand_ins_.add("npm");
  // Prompt with /dev/null as input fails at once instead of asking or installing.
  EXPECT_EQ(failure("codex", std::nullopt, InstallPolicy::Prompt),
            "codex requires installation, but confirmation is unavailable in a non-interactive process; use "
            "install='if-missing' to install automatically or install='never' to disable installation");
  // Nothing is printed to the terminal output, not even the question.
  EXPECT_EQ(progress(), "");
  EXPECT_TRUE(stand_ins_.calls("npm").empty());
}

TEST_F(Resolve, PromptAnswers) {
  stand_ins_.add("npm");
  struct Case {
    const char* typed;
    bool accepted;
  };
  // Accepted: y or yes in any case, with surrounding spaces. Refused: n, an empty line, other
  // words such as yep, and end of input. Five accepted cases mean five npm calls.
  for (const Case& c :
       {Case{"y\n", true}, Case{"Y\n", true}, Case{"yes\n", true}, Case{"YES\n", true}, Case{"  yes \n", true},
        Case{"n\n", false}, Case{"\n", false}, Case{"yep\n", false}, Case{"", false}}) {
    // A fresh pty per case, with the answer typed before resolving, so the reply is waiting when
    // the question is asked.
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    util::UniqueFd master_fd(master), terminal_fd(terminal);
    util::write_all(master, c.typed);
    // With nothing typed, \x04 is the terminal's end-of-file character, so reading the answer sees
    // end of input.
    if (std::string(c.typed).empty()) util::write_all(master, "\x04");  // end of input
    ResolveOptions options = options_;
    options.terminal_input = terminal;
    options.terminal_output = terminal;
    const auto outcome = [&] {
      return resolve_provider_binary("codex", std::nullopt, "0.48.0", InstallPolicy::Prompt, options);
    };
    if (c.accepted) {
      EXPECT_EQ(outcome().source, ResolutionSource::Installed) << c.typed;
      // Removing the install makes the next accepted case install again; without this it would be
      // discovered and the npm count would stay short of five.
      fs::remove_all(providers("codex") / "0.48.0");
    } else {
      // A refusal, end of input included, fails with the same cancellation message.
      EXPECT_EQ(expect_error<util::Error>(outcome), "codex installation cancelled") << c.typed;
    }
    // The terminal's output arrives in pieces: read until the question shows or time is up.
    const std::string question = "codex version 0.48.0 is not installed. Install now? [y/N] ";
    std::string shown;
    // Polls at most 50 times for 100 ms each, about five seconds, ending as soon as the whole
    // question has arrived.
    for (int waited = 0; shown.find(question) == std::string::npos && waited < 50; ++waited) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, n);
    }
    EXPECT_NE(shown.find(question), std::string::npos) << shown;
  }
  // One npm call for each of the five accepted answers.
  EXPECT_EQ(stand_ins_.calls("npm").size(), 5u);
}

// Where Claude is looked for, in order; a failing probe is only a fallback.
TEST_F(Resolve, ClaudeCandidatesInOrder) {
  const fs::path home = home_ / "home";
  const fs::path managed = providers("claude") / "2.0.0" / "bin" / "claude";
  const fs::path versioned = home / ".local/share/claude/versions/2.0.0";
  const fs::path local_bin = home / ".local/bin/claude";
  const fs::path legacy = home / ".claude/local/claude";
  struct Case {
    const char* name;
    // An empty version line makes the program exit with status 3, so its probe fails.
    std::vector<std::pair<fs::path, std::string>> programs;  // path, --version line ("" fails)
    std::optional<std::string> version;
    std::optional<fs::path> chosen;
  };
  // Search order: managed folder, then ~/.local/share/claude/versions/<version>,
  // ~/.local/bin/claude, then ~/.claude/local/claude. A program with the wrong version is skipped;
  // without a version the first one found wins.
  const std::vector<Case> cases = {
      {"managed first", {{managed, "2.0.0 (Claude Code)"}, {versioned, "2.0.0"}}, "2.0.0", managed},
      {"versions folder", {{versioned, "2.0.0"}, {local_bin, "2.0.0"}}, "2.0.0", versioned},
      {"mismatch skipped", {{local_bin, "1.9.0"}, {legacy, "2.0.0"}}, "2.0.0", legacy},
      {"failed probe is a fallback", {{local_bin, ""}, {legacy, "1.0.0"}}, "2.0.0", local_bin},
      {"any version", {{local_bin, "1.0.0"}, {legacy, "2.0.0"}}, std::nullopt, local_bin},
      {"nothing", {{legacy, "1.0.0"}}, "2.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty home and managed tree, so programs from earlier cases are
    // gone.
    fs::remove_all(home);
    fs::remove_all(home_ / "zorvane");
    for (const auto& [path, line] : c.programs) {
      fs::create_directories(path.parent_path());
      test::write_file(path, line.empty() ? "#!/bin/sh\nexit 3\n" : "#!/bin/sh\necho '" + line + "'\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    if (c.chosen) {
      if (c.name == std::string("failed probe is a fallback")) {
        // Nothing matches 2.0.0 here, since legacy reports 1.0.0, so the error of the first failed
        // probe, status 3 with empty output, becomes the answer; chosen only marks this case.
        EXPECT_EQ(failure("claude", c.version, InstallPolicy::Never),
                  local_bin.string() + " --version exited with exit status: 3: ")
            << c.name;
      } else {
        EXPECT_EQ(resolve("claude", c.version, InstallPolicy::Never).path, fs::canonical(*c.chosen)) << c.name;
      }
    } else {
      // With no match and no failed probe, the answer is "not installed", with Claude's own
      // install command in the hint.
      EXPECT_EQ(failure("claude", c.version, InstallPolicy::Never),
                "claude version 2.0.0 is not installed; install it with `claude install 2.0.0` or use "
                "install='if-missing'")
          << c.name;
    }
  }
}

TEST_F(Resolve, ClaudeScriptInstallDownloadsOverHttpsOnlyThenRunsTheFile) {
  stand_ins_.add("curl");
  // With no version curl fetches the install script once; the expected result is the 2.1.116 entry
  // under ~/.local/share/claude/versions.
  const auto claude = resolve("claude", std::nullopt, InstallPolicy::IfMissing);
  EXPECT_EQ(claude.source, ResolutionSource::Installed);
  EXPECT_EQ(claude.path, fs::canonical(home_ / "home/.local/share/claude/versions/2.1.116"));
  const auto calls = stand_ins_.calls("curl");
  ASSERT_EQ(calls.size(), 1u);
  // The URL is curl's last argument and the download target the one before it; that file's folder
  // must be gone after the install.
  EXPECT_EQ(calls[0].back(), "https://claude.ai/install.sh");
  // The downloaded script and its private folder are gone.
  const fs::path script = calls[0][calls[0].size() - 2];
  EXPECT_FALSE(fs::exists(script.parent_path()));

  // A pinned version: the launcher installs it.
  const auto pinned = resolve("claude", "2.2.0", InstallPolicy::IfMissing);
  EXPECT_EQ(pinned.source, ResolutionSource::Installed);
  EXPECT_EQ(pinned.path, fs::canonical(home_ / "home/.local/share/claude/versions/2.2.0"));
  EXPECT_EQ(stand_ins_.calls("curl").size(), 1u);
  EXPECT_EQ(stand_ins_.calls("claude").back(), (std::vector<std::string>{"--version"}));
}

// Two processes race for one missing version: one installs, the other waits and discovers it.
TEST_F(Resolve, ConcurrentResolutionsInstallOnce) {
  stand_ins_.add("npm");
  // Each npm install then takes four seconds, so the second process arrives while the first still
  // holds the lock.
  env_.set("STANDIN_DELAY", "4");  // the second probe comes well within the install, however busy the machine
  auto start = [&] {
    // The probe program is a separate process, so the two resolves compete through the lock file
    // and not inside one process.
    util::Command probe(zorvane::test::in_build(ZORVANE_RESOLVE_PROBE));
    probe.args({"codex", "if-missing", "0.49.0"});
    probe.set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
    return probe.spawn();
  };
  // Both are started before either is waited on, so their runs overlap.
  util::Child first = start();
  util::Child second = start();
  const util::Output a = first.wait_with_output_within(std::chrono::seconds(60));
  const util::Output b = second.wait_with_output_within(std::chrono::seconds(60));
  ASSERT_TRUE(a.status.success()) << a.stderr_data;
  ASSERT_TRUE(b.status.success()) << b.stderr_data;
  // One process reports installed and the other discovered; the waiting line shows that the second
  // one waited on the lock.
  const std::string sources = a.stdout_data + b.stdout_data;
  EXPECT_NE(sources.find(R"("source":"installed")"), std::string::npos) << sources;
  EXPECT_NE(sources.find(R"("source":"discovered")"), std::string::npos) << sources;
  const std::string notes = a.stderr_data + b.stderr_data;
  EXPECT_NE(notes.find("Installing codex version 0.49.0: npm install"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Waiting for another installation of codex version 0.49.0 to finish\u2026\n"), std::string::npos)
      << notes;
  // npm ran once for both processes.
  EXPECT_EQ(stand_ins_.calls("npm").size(), 1u);
}

}  // namespace
}  // namespace zorvane::provider::installation
