/*
 * Covers client setup read from the environment and file system. It tests the agent control
 * endpoint built from three variables, locating the zorvane executable through ZORVANE_BIN and
 * then PATH, and short symlink aliases in TMPDIR for long Unix socket paths. It also covers
 * connect_unix deadlines. Each case sets its variables through a ScopedEnv and works inside a
 * TempDir, so values are given back between cases.
 */
#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::daemon_api::client {
namespace {

using Var = std::optional<std::string>;

using zorvane::test::expect_error;

TEST(AgentControlEndpoint, ReadsSocketAndToken) {
  test::TempDir temp;
  // One file has its token surrounded by blanks; the other holds only a newline, which trims to an
  // empty token.
  test::write_file(temp / "token", "  secret\n");
  test::write_file(temp / "newline", "\n");
  struct Case {
    std::string name;
    Var socket, token, token_file;
    // Expected token ("" for no endpoint) or error.
    std::string token_expected, error;
  };
  const std::string file = (temp / "token").string();
  const std::string missing = (temp / "missing").string();
  // Reading the table: an unset or blank socket means no endpoint, whatever the token. An explicit
  // token is kept untrimmed, while a blank one falls back to the file. Each error case names the
  // variable or file at fault.
  const std::vector<Case> cases = {
      {"unset", {}, "t", file, "", ""},
      {"blank_socket_reads_no_token", "   ", {}, {}, "", ""},
      {"token_kept_untrimmed", "/s.sock", "  tok  ", file, "  tok  ", ""},
      {"token_file_trimmed", "/s.sock", {}, file, "secret", ""},
      {"blank_token_uses_file", "/s.sock", " ", file, "secret", ""},
      {"blank_token_no_file",
       "/s.sock",
       " ",
       {},
       "",
       "ZORVANE_AGENT_CONTROL_TOKEN or ZORVANE_AGENT_CONTROL_TOKEN_FILE is required when agent control is configured"},
      {"file_only_newline", "/s.sock", {}, (temp / "newline").string(), "", "agent control token is empty"},
      {"file_missing",
       "/s.sock",
       {},
       missing,
       "",
       "failed to read ZORVANE_AGENT_CONTROL_TOKEN_FILE " + missing + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.assign("ZORVANE_AGENT_CONTROL_SOCKET", c.socket)
        .assign("ZORVANE_AGENT_CONTROL_TOKEN", c.token)
        .assign("ZORVANE_AGENT_CONTROL_TOKEN_FILE", c.token_file);
    if (!c.error.empty()) {
      EXPECT_EQ(expect_error([] { agent_control_endpoint(); }), c.error);
      continue;
    }
    const std::optional<AgentControlEndpoint> endpoint = agent_control_endpoint();
    // An empty expected token stands for no endpoint at all.
    if (c.token_expected.empty()) {
      EXPECT_FALSE(endpoint);
    } else {
      ASSERT_TRUE(endpoint);
      EXPECT_EQ(endpoint->socket, *c.socket);
      EXPECT_EQ(endpoint->token, c.token_expected);
    }
  }
}

TEST(FindZorvaneExecutable, PrefersZorvaneBinThenPath) {
  test::TempDir temp;
  test::write_file(temp / "bin1" / "zorvane", "#!/bin/sh\n");
  test::write_file(temp / "bin2" / "zorvane", "#!/bin/sh\n");
  std::filesystem::create_directories(temp / "empty");
  // The empty directory comes first and bin2 precedes bin1, so a PATH search must skip the empty
  // one and pick bin2.
  const std::string path_list =
      (temp / "empty").string() + ":" + (temp / "bin2").string() + ":" + (temp / "bin1").string();
  {
    test::ScopedEnv env;
    // When ZORVANE_BIN names a file, it wins over the PATH order.
    env.set("ZORVANE_BIN", (temp / "bin1" / "zorvane").string()).set("PATH", path_list);
    EXPECT_EQ(find_zorvane_executable(), temp / "bin1" / "zorvane");
  }
  {
    test::ScopedEnv env;
    // Naming a directory is an error rather than a fallback to PATH.
    env.set("ZORVANE_BIN", (temp / "bin1").string()).set("PATH", path_list);
    EXPECT_EQ(expect_error([] { find_zorvane_executable(); }),
              "ZORVANE_BIN does not name a file: " + (temp / "bin1").string());
  }
  {
    // The test program is not named zorvane, so an empty ZORVANE_BIN leads to PATH.
    test::ScopedEnv env;
    env.set("ZORVANE_BIN", "").set("PATH", path_list);
    EXPECT_EQ(find_zorvane_executable(), temp / "bin2" / "zorvane");
  }
  {
    test::ScopedEnv env;
    env.unset("ZORVANE_BIN").set("PATH", (temp / "empty").string());
    EXPECT_EQ(expect_error([] { find_zorvane_executable(); }),
              "daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN");
    // Without PATH at all, the message differs from a PATH that simply lacks the executable.
    env.unset("PATH");
    EXPECT_EQ(expect_error([] { find_zorvane_executable(); }),
              "daemon is not running and PATH is unavailable; set ZORVANE_BIN");
  }
}

// Lists the names in a directory; the tests use it to check that no alias is left behind.
std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(UnixPathAlias, NamedByLabelAndRemovedWhenDropped) {
  test::TempDir temp;
  test::ScopedEnv env;
  env.set("TMPDIR", temp.path().string());
  std::filesystem::path link;
  {
    UnixPathAlias alias = UnixPathAlias::create("/some/dir", "connect");
    link = alias.path();
    EXPECT_EQ(link.parent_path(), temp.path());
    const std::string name = link.filename().string();
    EXPECT_EQ(name.rfind("zorvane-connect-", 0), 0u) << name;
    // The name is the 16-character zorvane-connect- prefix followed by 32 lowercase hex digits.
    EXPECT_EQ(name.size(), 16u + 32u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
    EXPECT_EQ(std::filesystem::read_symlink(link), "/some/dir");
    // Moving does not remove the link. Only the moved-to alias removes it when the scope ends, as
    // the empty listing after the block shows.
    UnixPathAlias moved = std::move(alias);
    EXPECT_EQ(moved.path(), link);
  }
  EXPECT_TRUE(entries(temp.path()).empty());
  // With TMPDIR pointing at a missing directory, creating the alias fails, and the message begins
  // with the attempted path.
  env.set("TMPDIR", (temp / "missing").string());
  EXPECT_EQ(
      expect_error([] {
        UnixPathAlias::create("/x", "connect");
      }).rfind("failed to create short Unix socket alias " + (temp / "missing").string() + "/zorvane-connect-", 0),
      0u);
}

TEST(ConnectUnix, LongPathsGoThroughAnAliasThatIsRemoved) {
  test::TempDir temp;
  test::TempDir aliases;
  test::ScopedEnv env;
  env.set("TMPDIR", aliases.path().string());
  // 99 bytes connect directly, 100 and more (even past the 108-byte address limit) through an alias.
  for (std::size_t length : {99u, 100u, 160u}) {
    SCOPED_TRACE(length);
    const std::string prefix = temp.path().string() + "/";
    // The 7 subtracted is the length of /s.sock, so the socket path comes out at exactly length
    // bytes.
    const std::filesystem::path directory = prefix + std::string(length - prefix.size() - 7, 'd');
    std::filesystem::create_directories(directory);
    const std::filesystem::path socket = directory / "s.sock";
    ASSERT_EQ(socket.native().size(), length);
    util::UniqueFd listener;
    // Paths up to 107 bytes fit the address, so the listener binds them directly.
    if (length < 108) {
      listener = test::listen_at(socket);
    } else {
      // Bind through a short name of the directory, as the serving side of such a path would.
      std::filesystem::create_directory_symlink(directory, temp / "short");
      listener = test::listen_at(temp / "short" / "s.sock");
    }
    util::UniqueFd connected = connect_unix(socket, Clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(connected.valid());
    EXPECT_NO_THROW(require_peer_is_current_user(connected.get()));
    // A successful connect leaves no alias behind, whether or not one was used.
    EXPECT_TRUE(entries(aliases.path()).empty());
    // The symlink is removed so that the next iteration can create it again.
    std::filesystem::remove(temp / "short");
  }
  // Failures remove the alias as well.
  const std::filesystem::path nowhere = temp.path() / std::string(120, 'n') / "s.sock";
  std::filesystem::create_directories(nowhere.parent_path());
  EXPECT_EQ(expect_error([&] { connect_unix(nowhere, Clock::now() + std::chrono::seconds(2)); }),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(entries(aliases.path()).empty());
}

TEST(ConnectUnix, FullBacklogTimesOut) {
  test::TempDir temp;
  // A backlog of 0 with no accept lets the queue fill within a few connections.
  util::UniqueFd listener = test::listen_at(temp / "s.sock", /*backlog=*/0);
  // A listener that never accepts fills its backlog after a few connections.
  std::vector<util::UniqueFd> held;
  const auto started = Clock::now();
  // The attempts are capped at eight. Each connect has its own 200 ms deadline, and the first
  // timeout ends the test.
  for (int i = 0; i < 8; ++i) {
    try {
      held.push_back(connect_unix(temp / "s.sock", Clock::now() + std::chrono::milliseconds(200)));
    } catch (const util::IoError& error) {
      EXPECT_EQ(error.kind(), util::IoErrorKind::TimedOut);
      // The elapsed time since the first attempt must cover the full deadline, which shows the
      // connect waited rather than failing early.
      EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
      return;
    }
  }
  FAIL() << "the backlog never filled";
}

}  // namespace
}  // namespace zorvane::daemon_api::client
