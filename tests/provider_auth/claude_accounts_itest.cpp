/*
 * Integration tests of Claude account profiles kept under a state root, run against the claude
 * program that stand_ins_ provides. create_claude_profile makes a profile folder, and a
 * .zorvane-account.json inside it registers the folder under a provider and name. list_accounts
 * and claude_profile_for_account read those registrations. complete_claude_login asks the program
 * for auth status, then registers or removes the profile. The status calls run `claude auth
 * status` with the profile as configuration. HOME and ZORVANE_HOME point into a temporary folder.
 */
#include "provider_auth/claude_accounts.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zorvane::provider_auth {
namespace {

namespace fs = std::filesystem;
using test::expect_error;

class ClaudeAccounts : public testing::Test {
 protected:
  // STANDIN_MODE and STANDIN_MODE_FOR are cleared so no mode leaks in from the caller's
  // environment. Tests set STANDIN_MODE themselves to make the program print junk or hang.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    env_.set("HOME", (dir_ / "home").string()).set("ZORVANE_HOME", (dir_ / "zorvane").string());
    for (const auto& [name, value] : stand_ins_.env()) env_.set(name, value);
    env_.unset("STANDIN_MODE").unset("STANDIN_MODE_FOR").set("STANDIN_MODE_ARGS", "auth");
    // Ten seconds leaves ordinary status calls ample room. One test shortens it for the hanging
    // case and restores the default afterwards.
    limits_.status = std::chrono::seconds(10);
  }
  fs::path root() const { return dir_ / "state"; }
  fs::path accounts() const { return claude_accounts_dir(root()); }
  // A profile registered as `name` without the Claude program.
  fs::path registered(const std::string& name, const std::string& provider = "claude") {
    const fs::path profile = create_claude_profile(root());
    test::write_file(profile / ".zorvane-account.json",
                     R"({"provider":")" + provider + R"(","name":")" + name + "\"}\n");
    return profile;
  }
  // Signs the profile in as the stand-in's login would.
  void sign_in(const fs::path& profile, const std::string& status_json) {
    // Later status calls in this profile report the given JSON, which is what the login and status
    // tests rely on.
    test::write_file(profile / "standin-status.json", status_json);
  }

  test::TempDir dir_;
  test::StandInPrograms stand_ins_{{"claude"}};
  test::ScopedEnv env_;
  ClaudeRunLimits limits_;
};

// Masking with 07777 keeps only the permission bits, dropping the file type. lstat reports a link
// as itself, not as its target.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(ClaudeAccounts, ListingSortsRegisteredProfilesAndSkipsTheRest) {
  EXPECT_TRUE(list_accounts(root()).empty());
  const fs::path zed = registered("zed@example.com");
  const fs::path amy = registered("amy@example.com");
  create_claude_profile(root());  // unregistered
  test::write_file(accounts() / "stray-file", "x");
  // A link in the accounts folder that points at amy's profile is skipped, as are the unregistered
  // profile and the stray file. Otherwise amy would be listed twice.
  fs::create_directory_symlink(amy, accounts() / ".profile-link");
  EXPECT_EQ(list_accounts(root()),
            (std::vector<ProviderAccount>{{"claude", "amy@example.com"}, {"claude", "zed@example.com"}}));
  EXPECT_EQ(claude_profile_for_account(root(), "zed@example.com"), zed);
  EXPECT_EQ(expect_error<util::Error>([&] { claude_profile_for_account(root(), "nobody@example.com"); }),
            "Claude account \"nobody@example.com\" is not configured");
  // The accounts folder and each profile are created readable only by their owner.
  EXPECT_EQ(mode_of(accounts()), 0700u);
  EXPECT_EQ(mode_of(zed), 0700u);

  // Copying amy's registration into a new profile makes the name ambiguous. The lookup refuses
  // rather than picking one.
  fs::copy_file(amy / ".zorvane-account.json", create_claude_profile(root()) / ".zorvane-account.json");
  EXPECT_EQ(expect_error<util::Error>([&] { claude_profile_for_account(root(), "amy@example.com"); }),
            "multiple Claude profiles are registered as \"amy@example.com\"");

  // A registration for another provider in the Claude folder fails the whole listing, not just
  // that entry. A registration without a name fails with the parse detail after the colon.
  const fs::path codex = registered("c@example.com", "codex");
  EXPECT_EQ(expect_error<util::Error>([&] { list_accounts(root()); }),
            "provider account metadata has an unexpected provider in " + (codex / ".zorvane-account.json").string());
  test::write_file(codex / ".zorvane-account.json", "{\"provider\":\"claude\"}");
  EXPECT_EQ(expect_error<util::Error>([&] {
              list_accounts(root());
            }).rfind("invalid provider account metadata in " + (codex / ".zorvane-account.json").string() + ": ", 0),
            0u);
}

TEST_F(ClaudeAccounts, AddressesMustBeOnePrintableMailbox) {
  // Refused addresses have two @ signs, an empty part on either side, white space, or a total
  // length of 250 + 5 = 255 characters.
  for (const std::string& bad :
       {std::string("a@@b"), std::string("a@b@c"), std::string("@b"), std::string("a@"), std::string("a b@c"),
        std::string("a\tb@c"), std::string(""), std::string(250, 'a') + "@b.cd"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { validate_authenticated_email(bad); }),
              "Claude auth status reported an invalid signed-in email")
        << bad;
  }
  EXPECT_NO_THROW(validate_authenticated_email("a@b"));
  // 249 + 5 = 254 characters is accepted, so the length limit lies between these two cases.
  EXPECT_NO_THROW(validate_authenticated_email(std::string(249, 'a') + "@b.cd"));
}

TEST_F(ClaudeAccounts, CompletingALoginRegistersOrDiscards) {
  const fs::path first = create_claude_profile(root());
  sign_in(first, R"({"loggedIn":true,"email":"a@example.com","subscriptionType":"pro","extra":1})");
  // The extra status fields "subscriptionType" and "extra" are ignored. The registration is
  // written as indented JSON with owner-only permissions.
  EXPECT_EQ(complete_claude_login(root(), first, limits_), "a@example.com");
  EXPECT_EQ(test::read_file(first / ".zorvane-account.json"),
            "{\n  \"provider\": \"claude\",\n  \"name\": \"a@example.com\"\n}\n");
  EXPECT_EQ(mode_of(first / ".zorvane-account.json"), 0600u);

  struct Case {
    const char* status;
    std::string message;
  };
  for (const Case& c :
       {Case{R"({"loggedIn":true,"email":"a@example.com"})", "Claude account \"a@example.com\" already exists"},
        Case{R"({"loggedIn":true})", "Claude auth status did not report the signed-in email"},
        Case{R"({"loggedIn":true,"email":null})", "Claude auth status did not report the signed-in email"},
        Case{R"({"loggedIn":false,"email":"b@example.com"})", "Claude account is not signed in"},
        Case{R"({"loggedIn":true,"email":"not an address"})",
             "Claude auth status reported an invalid signed-in email"}}) {
    const fs::path profile = create_claude_profile(root());
    sign_in(profile, c.status);
    EXPECT_EQ(expect_error<util::Error>([&] { complete_claude_login(root(), profile, limits_); }), c.message)
        << c.status;
    EXPECT_FALSE(fs::exists(profile)) << c.status;
  }
  // Only the first login remains registered, so the failed attempts left nothing behind.
  EXPECT_EQ(list_accounts(root()).size(), 1u);
}

TEST_F(ClaudeAccounts, DiscardRefusesAnythingButAnUnregisteredProfileInTheFolder) {
  // Three things are refused: a registered profile, a folder in the accounts folder that
  // create_claude_profile did not make, and a profile-like folder outside the accounts folder. All
  // must survive the refused discard.
  const std::string refused = "refusing to remove a registered or unrecognized Claude profile";
  const fs::path registered_profile = registered("a@example.com");
  fs::create_directories(accounts() / "other");
  fs::create_directories(dir_ / ".profile-elsewhere");
  for (const fs::path& path : {registered_profile, accounts() / "other", dir_ / ".profile-elsewhere"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { discard_unregistered_claude_profile(root(), path); }), refused) << path;
    EXPECT_TRUE(fs::exists(path));
  }
  const fs::path loose = create_claude_profile(root());
  test::write_file(loose / "credentials", "x");
  discard_unregistered_claude_profile(root(), loose);
  EXPECT_FALSE(fs::exists(loose));
  // Discarding a profile that is already gone is not an error, so repeating a discard after a
  // failure does no harm.
  EXPECT_NO_THROW(discard_unregistered_claude_profile(root(), loose));
}

TEST_F(ClaudeAccounts, StatusIsAskedInTheProfileAlone) {
  const fs::path profile = create_claude_profile(root());
  // The two user credentials are set here so the log check below can prove they never reach the
  // program. KEEP_ME proves other variables still pass through.
  env_.set("ANTHROPIC_API_KEY", "user-key").set("CLAUDE_CODE_OAUTH_TOKEN", "user-token").set("KEEP_ME", "1");
  // A fresh profile with no status JSON reports SignedOut, not Unavailable.
  EXPECT_EQ(claude_account_status(profile, limits_), AccountStatus::SignedOut);
  sign_in(profile, R"({"loggedIn":true,"email":"a@example.com"})");
  EXPECT_EQ(claude_account_status(profile, limits_), AccountStatus::SignedIn);

  env_.set("STANDIN_MODE", "junk");
  // With junk output, claude_account_status folds the failure into Unavailable, while
  // read_claude_auth_status throws with the parse prefix.
  EXPECT_EQ(claude_account_status(profile, limits_), AccountStatus::Unavailable);
  EXPECT_EQ(expect_error<util::Error>([&] {
              read_claude_auth_status(profile, limits_);
            }).rfind("invalid response from `claude auth status --json`: ", 0),
            0u);
  env_.set("STANDIN_MODE", "hang");
  limits_.status = std::chrono::milliseconds(300);
  // The 300 ms limit appears in the message as "0.3 seconds".
  EXPECT_EQ(expect_error<util::Error>([&] { read_claude_auth_status(profile, limits_); }),
            "failed to inspect Claude authentication: timed out after 0.3 seconds");
  EXPECT_EQ(claude_account_status(profile, limits_), AccountStatus::Unavailable);
  env_.unset("STANDIN_MODE");
  limits_.status = ClaudeRunLimits{}.status;  // 0.3 s was for the hanging program alone

  // Every status call ran with the profile as its configuration and without the user's keys.
  std::ifstream log(stand_ins_.log());
  std::string line;
  int status_calls = 0;
  while (std::getline(log, line)) {
    // Only lines logging an "auth status" invocation are checked. Version calls and others are
    // skipped.
    if (line.find("\"auth\", \"status\"") == std::string::npos) continue;
    ++status_calls;
    EXPECT_NE(line.find("\"CLAUDE_CONFIG_DIR\": \"" + profile.string() + "\""), std::string::npos);
    EXPECT_EQ(line.find("user-key"), std::string::npos);
    EXPECT_EQ(line.find("user-token"), std::string::npos);
    EXPECT_NE(line.find("\"KEEP_ME\": \"1\""), std::string::npos);
  }
  // The hanging calls may be killed before they log themselves.
  EXPECT_GE(status_calls, 4);

  // A program that fails yet prints a valid status is still read.
  stand_ins_.remove("claude");
  // The replacement program answers --version and prints a valid status but exits with 3. The
  // status is read from the output despite the failing exit.
  test::write_file(stand_ins_.bin() / "claude",
                   "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 2.1.116; exit 0; fi\n"
                   "echo '{\"loggedIn\":true,\"email\":\"x@y\"}'; exit 3\n");
  // owner_all includes execute permission, which the script needs in order to run.
  fs::permissions(stand_ins_.bin() / "claude", fs::perms::owner_all);
  EXPECT_EQ(claude_identity(profile, limits_), "x@y");
}

TEST_F(ClaudeAccounts, NoProgramMeansUnavailable) {
  stand_ins_.remove("claude");
  const fs::path profile = create_claude_profile(root());
  // Without the program, the status read fails with the install hint for the claude kind, and
  // claude_account_status reports Unavailable rather than SignedOut.
  EXPECT_EQ(expect_error<util::Error>([&] { read_claude_auth_status(profile, limits_); }),
            "failed to resolve Claude CLI: claude is not installed; install it with `curl -fsSL "
            "https://claude.ai/install.sh | bash` or use install='if-missing'");
  EXPECT_EQ(claude_account_status(profile, limits_), AccountStatus::Unavailable);
}

}  // namespace
}  // namespace zorvane::provider_auth
