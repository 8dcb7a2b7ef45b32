/*
 * Checks the files the agent control proxy keeps in the agent's runtime folder: a fresh token, the
 * socket and a temp-folder alias, along with their modes. The fixture's `proxy` is reset and
 * emplaced to restart the proxy after planting a symlink, a stale socket or a long path. It is
 * reset again to show that the files go away with the handle.
 */
#include "proxy_fixture.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;

using ProxyFilesTest = ProxyFixture;

// Uses lstat, so a symlink's own mode is read and not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(ProxyFilesTest, TheTokenIsAFreshUuidLinePrivateToTheUser) {
  const std::string first = read_file(agent / "runtime/agent_control_token");
  // 36 UUID characters plus the newline.
  ASSERT_EQ(first.size(), 37u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_TRUE(util::is_lower_hyphenated_v4(first.substr(0, 36))) << first;
  EXPECT_EQ(mode_of(agent / "runtime/agent_control_token"), 0600);
  EXPECT_EQ(mode_of(agent / "runtime"), 0700);
  EXPECT_EQ(mode_of(proxy->socket_file()), 0600);

  // A link planted where the token goes is replaced, never written through.
  proxy.reset();
  write_file(temp / "victim", "keep");
  // A symlink at the token's path points at a file outside the runtime folder.
  fs::create_symlink(temp / "victim", agent / "runtime/agent_control_token");
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(config()));
  EXPECT_EQ(read_file(temp / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(agent / "runtime/agent_control_token"));
  EXPECT_NE(read_file(agent / "runtime/agent_control_token"), first) << "a new start writes a new token";
}

TEST_F(ProxyFilesTest, AStaleSocketIsReplacedAndEverythingGoesWithTheHandle) {
  proxy.reset();
  { util::UniqueFd stale = listen_at(agent / "runtime/agent_control.sock"); }
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(config()));
  EXPECT_TRUE(can_connect(proxy->socket_file()));
  const fs::path alias = proxy->alias();
  EXPECT_EQ(fs::read_symlink(alias), agent / "runtime");
  EXPECT_EQ(alias.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(alias.filename().string().starts_with("zorvane-control-")) << alias;
  proxy.reset();
  EXPECT_FALSE(fs::exists(agent / "runtime/agent_control_token"));
  EXPECT_FALSE(fs::exists(agent / "runtime/agent_control.sock"));
  EXPECT_FALSE(fs::is_symlink(alias));
}

TEST_F(ProxyFilesTest, AVeryLongRuntimeDirectoryStillBinds) {
  proxy.reset();
  // Two 60-character folders push the socket path past the 108-byte sun_path limit, so binding has
  // to go through the short alias in the temp folder.
  agent = temp / std::string(60, 'a') / std::string(60, 'b') / "agent";
  fs::create_directories(agent / "workspace");
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(config()));
  ASSERT_GT(proxy->socket_file().native().size(), 108u);
  EXPECT_TRUE(can_connect(proxy->alias() / "agent_control.sock"));
}

}  // namespace
}  // namespace zorvane::test
