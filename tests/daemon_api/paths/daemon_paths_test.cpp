/*
 * Tests DaemonPaths. It covers how discover picks the runtime and state roots from five
 * environment variables, and where each file lies under those roots. It also covers the hashed
 * short socket path used when the normal one would be too long, and the directories and modes that
 * prepare and prepare_socket_directory leave behind. Discovery is table-driven, and each case sets
 * or unsets every variable before calling discover.
 */
#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon_api::paths {
namespace {

using Var = std::optional<std::string>;

// The fallback runtime root and the short socket directory both embed the effective uid, so
// expectations are built from it.
const std::string kEuid = std::to_string(::geteuid());

struct DiscoverCase {
  std::string name;
  Var zorvane_runtime, xdg_runtime, zorvane_state, xdg_state, home;
  // Expected roots, or the error text.
  std::string runtime_root, state_root, error;
};

// An empty optional means the variable is unset, and "" means it is set but empty. Explicit
// ZORVANE_* values must be absolute, even when empty. Relative or empty XDG values fall back
// silently, and a relative HOME is kept. When both explicit values are bad, the runtime error is
// reported first. Without HOME, a relative XDG_STATE_HOME cannot be used and discovery fails.
std::vector<DiscoverCase> discover_cases() {
  const std::string tmp_root = "/tmp/zorvane-" + kEuid;
  return {
      {"fallbacks", {}, {}, {}, {}, "/home/u", tmp_root, "/home/u/.local/state/zorvane", ""},
      {"xdg_roots", {}, "/run/user/7", {}, "/home/u/st", "/home/u", "/run/user/7/zorvane", "/home/u/st/zorvane", ""},
      {"explicit_roots_win", "/rt", "/run/user/7", "/st", "/xdg", "/home/u", "/rt", "/st", ""},
      {"relative_xdg_ignored", {}, "run/user", {}, "state", "/home/u", tmp_root, "/home/u/.local/state/zorvane", ""},
      {"empty_xdg_ignored", {}, "", {}, "", "/home/u", tmp_root, "/home/u/.local/state/zorvane", ""},
      {"relative_home_kept", {}, {}, {}, {}, "rel", tmp_root, "rel/.local/state/zorvane", ""},
      {"relative_runtime_dir",
       "run/user",
       {},
       {},
       {},
       "/home/u",
       "",
       "",
       "ZORVANE_DAEMON_RUNTIME_DIR must be an absolute path"},
      {"empty_state_dir", {}, {}, "", {}, "/home/u", "", "", "ZORVANE_DAEMON_STATE_DIR must be an absolute path"},
      {"runtime_error_first", "", {}, "", {}, {}, "", "", "ZORVANE_DAEMON_RUNTIME_DIR must be an absolute path"},
      {"no_home", {}, {}, {}, "relative", {}, "", "", "HOME is not set"},
  };
}

TEST(DaemonPathsDiscover, FollowsTheEnvironment) {
  for (const DiscoverCase& c : discover_cases()) {
    SCOPED_TRACE(c.name);
    // Every case assigns all five variables, nullopt ones included, so values from an earlier case
    // or from the outer environment cannot decide the roots.
    test::ScopedEnv env;
    env.assign("ZORVANE_DAEMON_RUNTIME_DIR", c.zorvane_runtime)
        .assign("XDG_RUNTIME_DIR", c.xdg_runtime)
        .assign("ZORVANE_DAEMON_STATE_DIR", c.zorvane_state)
        .assign("XDG_STATE_HOME", c.xdg_state)
        .assign("HOME", c.home);
    if (!c.error.empty()) {
      EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { DaemonPaths::discover(); }), c.error);
      continue;
    }
    const DaemonPaths paths = DaemonPaths::discover();
    EXPECT_EQ(paths.runtime_root(), c.runtime_root);
    EXPECT_EQ(paths.state_root(), c.state_root);
    // Both per-daemon directories are their root plus "daemons/default".
    EXPECT_EQ(paths.runtime_dir(), c.runtime_root + "/daemons/default");
    EXPECT_EQ(paths.state_dir(), c.state_root + "/daemons/default");
  }
}

TEST(DaemonPaths, FilesLieInTheirDirectories) {
  // from_roots bypasses the environment, so file locations can be checked against fixed roots.
  const DaemonPaths paths = DaemonPaths::from_roots("/tmp/zorvane-501", "/home/u/.local/state/zorvane");
  EXPECT_EQ(paths.socket(), "/tmp/zorvane-501/daemons/default/daemon.sock");
  EXPECT_EQ(paths.metadata(), "/tmp/zorvane-501/daemons/default/daemon.json");
  EXPECT_EQ(paths.log(), "/home/u/.local/state/zorvane/daemons/default/daemon.log");
  EXPECT_EQ(paths.catalog(), "/home/u/.local/state/zorvane/daemons/default/catalog.json");
  EXPECT_EQ(paths.runs(), "/home/u/.local/state/zorvane/daemons/default/runs.json");
  EXPECT_EQ(paths.agents(), "/home/u/.local/state/zorvane/daemons/default/agents.json");
  // auth.json sits directly in the state root, shared rather than per daemon.
  EXPECT_EQ(paths.auth(), "/home/u/.local/state/zorvane/auth.json");
}

TEST(DaemonPaths, LongSocketPathMovesToTheShortForm) {
  // "/daemons/default/daemon.sock" adds 28 bytes to the root.
  const std::string root_103 = "/" + std::string(74, 'r');
  const DaemonPaths kept = DaemonPaths::from_roots(root_103, "/s");
  EXPECT_EQ(kept.socket().native().size(), 103u);
  EXPECT_EQ(kept.socket(), kept.runtime_dir() / "daemon.sock");

  const std::string root_104 = root_103 + "x";
  const DaemonPaths moved = DaemonPaths::from_roots(root_104, "/s");
  // The short name is the first 32 hex digits of the sha256 of the runtime root, under
  // /tmp/zorvane-<euid>/daemon-sockets.
  const std::string expected =
      "/tmp/zorvane-" + kEuid + "/daemon-sockets/" + util::sha256_hex(root_104).substr(0, 32) + ".sock";
  EXPECT_EQ(moved.socket(), expected);
  // Bound of 76: "/tmp/zorvane-" is 13, a 32-bit uid is at most 10 digits, "/daemon-sockets/" is
  // 16, the hash is 32 and ".sock" is 5.
  EXPECT_LE(moved.socket().native().size(), 76u);
  // Only the runtime root and the user count: the state root does not change the name.
  EXPECT_EQ(DaemonPaths::from_roots(root_104, "/other").socket(), moved.socket());
  EXPECT_NE(DaemonPaths::from_roots(root_104 + "y", "/s").socket(), moved.socket());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat entry {};
  EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
  // lstat does not follow a final symlink, and the 07777 mask drops the file-type bits, leaving
  // the permission, setuid, setgid and sticky bits.
  return entry.st_mode & 07777;
}

TEST(DaemonPaths, PrepareMakesFourPrivateDirectories) {
  test::TempDir temp;
  const DaemonPaths paths = DaemonPaths::from_roots(temp / "run", temp / "state");
  std::filesystem::create_directories(temp / "state");
  ::chmod((temp / "state").c_str(), 0755);
  paths.prepare();
  for (const auto& directory : {paths.runtime_root(), paths.runtime_dir(), paths.state_root(), paths.state_dir()}) {
    EXPECT_EQ(mode_of(directory), 0700u) << directory;
  }
  // The socket directory is prepared by a separate call. With a short root it is runtime_dir
  // itself.
  paths.prepare_socket_directory();
  EXPECT_EQ(mode_of(paths.socket().parent_path()), 0700u);
}

TEST(DaemonPaths, PrepareStopsAtTheFirstFailure) {
  test::TempDir temp;
  std::filesystem::create_directories(temp / "real");
  // Making the runtime root a symlink to a real directory must be refused, not followed.
  std::filesystem::create_directory_symlink(temp / "real", temp / "run");
  const DaemonPaths paths = DaemonPaths::from_roots(temp / "run", temp / "state");
  try {
    paths.prepare();
    FAIL() << "expected an error";
  } catch (const util::IoError& error) {
    EXPECT_STREQ(error.what(), "runtime path must be a real directory");
  }
  // The state root was never created, which shows prepare stopped at the runtime failure.
  EXPECT_FALSE(std::filesystem::exists(temp / "state"));

  const DaemonPaths relative = DaemonPaths::from_roots(temp / "run2", "rel/state");
  EXPECT_THROW(relative.prepare(), util::IoError);
  // With a relative state root, the runtime side is created before the state side throws, so
  // runtime directories are handled first.
  EXPECT_TRUE(std::filesystem::is_directory(temp / "run2" / "daemons" / "default"));
}

TEST(DaemonPaths, ShortSocketDirectoryIsPrivateAlongTheWay) {
  // A 121-byte root forces the short form. This test creates real directories under the user's
  // /tmp root and checks that both levels end up 0700.
  const DaemonPaths paths = DaemonPaths::from_roots("/" + std::string(120, 'r'), "/s");
  paths.prepare_socket_directory();
  const std::filesystem::path directory = paths.socket().parent_path();
  EXPECT_EQ(directory, user_tmp_root() / "daemon-sockets");
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(user_tmp_root()), 0700u);
}

}  // namespace
}  // namespace zorvane::daemon_api::paths
