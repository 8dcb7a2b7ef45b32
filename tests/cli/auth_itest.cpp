// `zorvane auth` as a user runs it: the real binary on a pseudo-terminal, the Claude program,
// curl and the vendor script as stand-ins.

#include "test_support/stand_in_programs.hpp"
#include "user_world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Auth : public testing::Test {
 protected:
  test::Env env(test::Env extra = {}) const {
    test::Env all = stand_ins_.env();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // Folder under the world's state root that holds one directory per Claude account profile.
  fs::path accounts() const { return world_.state_root() / "provider-auth" / "claude"; }
  std::vector<fs::path> profiles() const {
    std::vector<fs::path> found;
    // A missing accounts folder counts as no profiles rather than letting directory_iterator
    // throw.
    if (!fs::exists(accounts())) return found;
    for (const auto& entry : fs::directory_iterator(accounts())) found.push_back(entry.path());
    return found;
  }
  // A registered account whose profile answers `status` (nothing: signed out).
  void account(const std::string& name, const std::optional<std::string>& status) const {
    // Profile folder .profile-<name> with a marker naming provider and account;
    // standin-status.json, when written, is the profile's answer to status, and without it the
    // account lists as signed out.
    const fs::path profile = accounts() / (".profile-" + name);
    fs::create_directories(profile);
    test::write_file(profile / ".zorvane-account.json", R"({"provider":"claude","name":")" + name + "\"}\n");
    if (status) test::write_file(profile / "standin-status.json", *status);
  }

  test::UserWorld world_;
  test::StandInPrograms stand_ins_{{"curl"}};
};

// Permission bits of the path itself, since lstat does not follow a link, masked to the mode bits,
// e.g. 0700.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(Auth, AddInstallsClaudeOnceWhileASecondAddWaits) {
  test::PtyRun first(world_.command({"auth", "add", "claude", "a@example.com"}, env()));
  ASSERT_TRUE(first.shows("Signing in to Claude\u2026")) << first.output();
  ASSERT_TRUE(first.shows("claude is not installed. Install now? [y/N] ")) << first.output();

  // Started while the first add is held at the install prompt, so it finds an installation in
  // progress and waits instead of asking.
  test::PtyRun second(world_.command({"auth", "add", "claude", "b@example.com"}, env()));
  ASSERT_TRUE(second.shows("Waiting for another installation of claude to finish\u2026")) << second.output();

  first.type("y\n");
  ASSERT_EQ(first.wait_exit(30s), 0) << first.output();
  EXPECT_NE(first.output().find("Added Claude account \"a@example.com\"."), std::string::npos) << first.output();
  ASSERT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_NE(second.output().find("Added Claude account \"b@example.com\"."), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("Install now?"), std::string::npos) << second.output();

  // One download of the install script served both adds.
  const auto downloads = stand_ins_.calls("curl");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].back(), "https://claude.ai/install.sh");
  // The accounts folder and each profile are owner-only (0700); each marker file is owner
  // read-write (0600).
  EXPECT_EQ(mode_of(accounts()), 0700u);
  ASSERT_EQ(profiles().size(), 2u);
  for (const fs::path& profile : profiles()) {
    EXPECT_EQ(mode_of(profile), 0700u);
    EXPECT_EQ(mode_of(profile / ".zorvane-account.json"), 0600u);
  }

  // Adding an existing account still signs in, but it refuses the duplicate profile and exits 1.
  const test::Outcome again = world_.run({"auth", "add", "claude", "a@example.com"}, env());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Signing in to Claude\u2026\nSigned in as a@example.com\n");
  EXPECT_EQ(again.err, "Error: Claude account \"a@example.com\" already exists; the profile was not added\n");
  EXPECT_EQ(profiles().size(), 2u);

  const test::Outcome listed = world_.run({"auth", "list", "--json"}, env());
  EXPECT_EQ(
      listed.out,
      "[\n  {\n    \"account\": \"a@example.com\",\n    \"provider\": \"claude\",\n    \"status\": \"signed_in\"\n  },"
      "\n  {\n    \"account\": \"b@example.com\",\n    \"provider\": \"claude\",\n    \"status\": \"signed_in\"\n  "
      "}\n]\n");
}

TEST_F(Auth, DecliningOrNoTerminalLeavesNoProfile) {
  const std::string cancelled = "Error: failed to resolve Claude CLI: claude installation cancelled";
  // Each answer other than y cancels: n, an empty line taking the default N, and Ctrl+D (0x04)
  // ending the input.
  for (const char* typed : {"n\n", "\n", "\x04"}) {
    test::PtyRun run(world_.command({"auth", "add", "claude"}, env()));
    ASSERT_TRUE(run.shows("Install now? [y/N] ")) << run.output();
    run.type(typed);
    EXPECT_EQ(run.wait_exit(), 1) << run.output();
    EXPECT_NE(run.output().find(cancelled), std::string::npos) << run.output();
    EXPECT_TRUE(profiles().empty());
  }
  // With stdin from the null device the command cannot ask, so it fails without downloading
  // anything.
  util::Command quiet = world_.command({"auth", "add", "claude"}, env());
  quiet.set_stdin(util::Stdio::null());
  const util::Output output = quiet.output();
  EXPECT_EQ(output.status.code(), 1);
  EXPECT_EQ(output.stderr_data,
            "Error: failed to resolve Claude CLI: claude requires installation, but confirmation is unavailable in a "
            "non-interactive process; use install='if-missing' to install automatically or install='never' to "
            "disable installation\n");
  EXPECT_TRUE(profiles().empty());
  EXPECT_TRUE(stand_ins_.calls("curl").empty());
}

TEST_F(Auth, ListShowsEveryStatusInByteOrder) {
  EXPECT_EQ(world_.run({"auth", "list"}, env()).out, "No provider accounts configured\n");
  EXPECT_EQ(world_.run({"auth", "list", "--json"}, env()).out, "[]\n");

  stand_ins_.add("claude");
  account("a@b", R"({"loggedIn":true,"email":"a@b"})");
  EXPECT_EQ(world_.run({"auth", "list"}, env()).out,
            "PROVIDER   ACCOUNT  STATUS\n"
            "claude     a@b      signed in\n");

  account("zz@12345.com", std::nullopt);
  account("m@junk.io", "this is not JSON");
  const test::Outcome table = world_.run({"auth", "list"}, env());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "PROVIDER   ACCOUNT       STATUS\n"
            "claude     a@b           signed in\n"
            "claude     m@junk.io     unavailable\n"
            "claude     zz@12345.com  signed out\n");
  const test::Outcome json = world_.run({"auth", "list", "--json"}, env());
  EXPECT_NE(
      json.out.find("\"account\": \"m@junk.io\",\n    \"provider\": \"claude\",\n    \"status\": \"unavailable\""),
      std::string::npos)
      << json.out;

  // Without the program every account is unavailable.
  stand_ins_.remove("claude");
  EXPECT_EQ(world_.run({"auth", "list"}, env()).out,
            "PROVIDER   ACCOUNT       STATUS\n"
            "claude     a@b           unavailable\n"
            "claude     m@junk.io     unavailable\n"
            "claude     zz@12345.com  unavailable\n");
}

}  // namespace
}  // namespace zorvane
