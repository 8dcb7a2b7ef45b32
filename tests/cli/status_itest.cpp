// `status` as a user runs it: the real binary reading a signed-in session and a link
// configuration from the state directory, with and without a daemon, on a pipe and on a terminal.

#include "user_world.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using test::Outcome;

// A complete session; its two token values are among the strings expect_no_secret searches for.
constexpr const char* kSession =
    R"({"origin":"https://control.example","client_id":"client","access_token":"access-secret",)"
    R"("refresh_token":"refresh-secret","user_id":"u-1","user_email":"me@example.com","user_name":null})";
// The url ends in slashes: human output strips them while the JSON origin keeps them.
constexpr const char* kControl =
    R"({"url":"https://control.example//","token":"install-secret","connection_id":"c-7","label":"desk"})";

class Status : public testing::Test {
 protected:
  // The session lives under state_root and the link configuration under state_dir; the tests
  // remove those same paths to start over.
  void sign_in() { test::write_file(world_.state_root() / "auth.json", kSession); }
  void link() { test::write_file(world_.state_dir() / "control.json", kControl); }

  // No command may show a token, whatever it prints.
  static void expect_no_secret(const Outcome& outcome) {
    // Both streams are searched for each token.
    for (const char* secret : {"access-secret", "refresh-secret", "install-secret"}) {
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << outcome.out;
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << outcome.err;
    }
  }

  test::UserWorld world_;
};

TEST_F(Status, ReadsTheSessionAndTheLinkWithoutADaemon) {
  const struct {
    std::string name;
    bool signed_in;
    bool linked;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"nothing",
       false,
       false,
       {"status"},
       "Zorvane 0.1.3\n○ Not connected\n\n  Run zorvane connect to get started.\n"},
      {"signed in, never linked, verbose changes nothing",
       true,
       false,
       {"status", "--verbose"},
       "Zorvane 0.1.3\n○ Not connected\n  me@example.com\n\n  Run zorvane connect to get started.\n"},
      {"linked and signed in, daemon offline",
       true,
       true,
       {"status"},
       "Zorvane 0.1.3\n○ Offline · desk\n  Agent, terminal, and run status unavailable · me@example.com\n"},
      {"verbose: the endpoint loses its trailing slashes",
       true,
       true,
       {"status", "-v"},
       "Zorvane 0.1.3\n○ Offline · desk\n  Agent, terminal, and run status unavailable · me@example.com\n\n"
       "  Endpoint       https://control.example\n  Connection ID  c-7\n"},
  };
  // Both files are removed before every case, so only the case's flags decide what exists;
  // fs::remove on an absent path returns false without throwing.
  for (const auto& c : cases) {
    fs::remove(world_.state_root() / "auth.json");
    fs::remove(world_.state_dir() / "control.json");
    if (c.signed_in) sign_in();
    if (c.linked) link();
    const Outcome status = world_.run(c.args);
    EXPECT_EQ(status.status, 0) << c.name << ": " << status.err;
    EXPECT_EQ(status.out, c.out) << c.name;
    EXPECT_EQ(status.err, "") << c.name;
    expect_no_secret(status);
  }

  // The last case's files are still in place, so JSON sees a signed-in, linked user; with no
  // daemon, service and workloads are null and the connection state is "not_configured".
  const Outcome json = world_.run({"status", "--json", "--verbose"});
  EXPECT_EQ(json.status, 0) << json.err;
  expect_no_secret(json);
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({
    "account": "me@example.com",
    "connection": {"id": "c-7", "name": "desk", "origin": "https://control.example//",
                   "status": {"state": "not_configured"}},
    "service": null, "version": "0.1.3", "workloads": null})"));
  // daemon_pid is still empty, so none of these runs started a daemon.
  EXPECT_FALSE(world_.daemon_pid()) << "status must not start a daemon";
}

TEST_F(Status, CountsWhatTheRunningDaemonRuns) {
  sign_in();
  link();
  for (const char* name : {"one", "two", "three"}) {
    // Starting detached terminals leaves a daemon running, whose pid status should report.
    const Outcome started = world_.run({"terminal", "--detach", "--name", name, "--", "sleep", "1000"});
    ASSERT_EQ(started.status, 0) << started.err;
  }
  // A stopped terminal is no longer counted.
  ASSERT_EQ(world_.run({"stop", "three"}).status, 0);
  const auto pid = world_.daemon_pid();
  ASSERT_TRUE(pid);

  const Outcome json = world_.run({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  expect_no_secret(json);
  const auto summary = nlohmann::json::parse(json.out);
  EXPECT_EQ(summary["account"], "me@example.com");
  // Three started minus one stopped gives 2 terminals; no agents or active runs were started.
  EXPECT_EQ(summary["workloads"], nlohmann::json({{"active_runs", 0}, {"agents", 0}, {"terminals", 2}}));
  EXPECT_EQ(summary["service"]["pid"], *pid);
  EXPECT_EQ(summary["service"]["version"], "0.1.3");
  EXPECT_EQ(summary["connection"]["origin"], "https://control.example//");
  // The daemon id is not fixed, so it is taken from the JSON to build the expected verbose line.
  const std::string daemon_id = summary["service"]["id"];

  const Outcome human = world_.run({"status", "--verbose"});
  ASSERT_EQ(human.status, 0) << human.err;
  expect_no_secret(human);
  // The link's state is the daemon's to report; the rest is fixed.
  EXPECT_TRUE(human.out.starts_with("Zorvane 0.1.3\n◐ ")) << human.out;
  EXPECT_NE(human.out.find(" · desk\n  2 terminals · me@example.com\n"), std::string::npos) << human.out;
  // Verbose adds the endpoint without trailing slashes, the connection id, and a service line of
  // pid, daemon id and version.
  EXPECT_NE(human.out.find("\n  Endpoint       https://control.example\n  Connection ID  c-7\n"
                           "  Local service  PID " +
                           std::to_string(*pid) + " · " + daemon_id + " · 0.1.3\n"),
            std::string::npos)
      << human.out;
}

TEST_F(Status, ColourOnlyOnATerminalWithoutNoColor) {
  sign_in();
  link();
  const std::string plain =
      "Zorvane 0.1.3\n○ Offline · desk\n  Agent, terminal, and run status unavailable · me@example.com\n";
  // The coloured form wraps parts in bold, dim and red sequences, each closed by a reset.
  const std::string coloured =
      "\x1b[1mZorvane\x1b[0m \x1b[2m0.1.3\x1b[0m\n"
      "\x1b[31m○\x1b[0m \x1b[1mOffline\x1b[0m \x1b[2m·\x1b[0m desk\n"
      "  Agent, terminal, and run status unavailable \x1b[2m·\x1b[0m \x1b[2mme@example.com\x1b[0m\n";
  const struct {
    std::string name;
    test::Env env;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"a terminal", {}, {"status"}, coloured},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, {"status"}, plain},
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, {"status"}, plain},
      {"JSON is never coloured", {}, {"status", "--json"}, ""},
  };
  for (const auto& c : cases) {
    test::PtyRun run(world_.command(c.args, c.env));
    EXPECT_EQ(run.wait_exit(), 0) << c.name;
    // The pseudo-terminal turns each line end into CR LF, so the carriage returns are stripped
    // before comparing.
    const std::string shown = test::without_cr(run.output());
    // An empty expected text marks the JSON case, which is checked for escape bytes and parsed
    // instead of compared.
    if (c.out.empty()) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << c.name << ": " << shown;
      EXPECT_EQ(nlohmann::json::parse(shown)["account"], "me@example.com") << c.name;
    } else {
      EXPECT_EQ(shown, c.out) << c.name;
    }
  }
  // Redirected output has no escape sequences either.
  EXPECT_EQ(world_.run({"status"}).out, plain);
}

// Each broken file makes status exit 1 with nothing on stdout and exactly one line on stderr, in
// both the verbose and JSON forms.
TEST_F(Status, UnreadableFilesFailBeforeAnythingIsPrinted) {
  const struct {
    std::string name;
    std::string auth;     // empty: no file
    std::string control;  // empty: no file
    std::string err;      // the start of standard error
  } cases[] = {
      {"session not JSON", "nope", "", "Error: failed to read account status: "},
      {"session email of the wrong type",
       R"({"origin":"o","client_id":"c","access_token":"a","refresh_token":"r","user_id":"u","user_email":1})", "",
       "Error: failed to read account status: "},
      {"session without its tokens", R"({"user_email":"me@example.com"})", "",
       "Error: failed to read account status: "},
      {"session fine, link configuration missing its token", kSession,
       R"({"url":"https://control.example","connection_id":"c-7","label":"desk"})",
       "Error: failed to read control configuration: "},
      {"link configuration truncated", "", R"({"url":)", "Error: failed to read control configuration: "},
  };
  for (const auto& c : cases) {
    fs::remove(world_.state_root() / "auth.json");
    fs::remove(world_.state_dir() / "control.json");
    // An empty string in the table means that file is not written.
    if (!c.auth.empty()) test::write_file(world_.state_root() / "auth.json", c.auth);
    if (!c.control.empty()) test::write_file(world_.state_dir() / "control.json", c.control);
    for (const char* format : {"--verbose", "--json"}) {
      const Outcome status = world_.run({"status", format});
      EXPECT_EQ(status.status, 1) << c.name << format;
      EXPECT_EQ(status.out, "") << c.name << format;
      // The only newline must be the last byte, so the error is a single line.
      EXPECT_TRUE(status.err.starts_with(c.err) && status.err.ends_with("\n") &&
                  status.err.find('\n') == status.err.size() - 1)
          << c.name << format << ": " << status.err;
      expect_no_secret(status);
    }
  }

  // A session path that is a directory is a read failure, not "signed out".
  fs::remove(world_.state_dir() / "control.json");
  fs::remove(world_.state_root() / "auth.json");
  // auth.json is made a directory, so reading it fails with the OS error rather than counting as
  // signed out.
  fs::create_directories(world_.state_root() / "auth.json");
  const Outcome directory = world_.run({"status"});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "Error: failed to read account status: Is a directory (os error 21)\n");
  // The failure comes before any daemon is started.
  EXPECT_FALSE(world_.daemon_pid());
}

}  // namespace
}  // namespace zorvane
