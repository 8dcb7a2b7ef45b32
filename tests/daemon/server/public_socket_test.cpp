// What the public-socket bind does with whatever already stands at the socket path.

#include "daemon/server/public_socket.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zorvane::daemon::server {
namespace {

using zorvane::test::listen_at;

// Gives the message of any exception that prepare_socket_path throws, or an empty string when it
// returns normally.
std::string failure_of(const std::filesystem::path& path) {
  try {
    prepare_socket_path(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// symlink_status, so a symlink or a dead socket counts as present even when nothing behind it
// would.
bool present(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class PublicSocketTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Declared after temp so that temp is built first and the path can be taken from it.
  std::filesystem::path path = temp / "daemon.sock";
};

TEST_F(PublicSocketTest, NothingAtThePathIsFine) {
  EXPECT_EQ(failure_of(path), "");
  EXPECT_FALSE(present(path));
}

TEST_F(PublicSocketTest, DeadSocketIsRemoved) {
  { util::UniqueFd closed = listen_at(path); }
  ASSERT_TRUE(present(path));
  EXPECT_EQ(failure_of(path), "");
  EXPECT_FALSE(present(path));
}

TEST_F(PublicSocketTest, LiveListenerIsLeftAloneAndSaysSo) {
  util::UniqueFd live = listen_at(path);
  try {
    prepare_socket_path(path);
    FAIL() << "expected a refusal";
  } catch (const SocketInUse& error) {
    EXPECT_STREQ(error.what(), "daemon is already listening");
  }
  EXPECT_TRUE(present(path));
}

// A regular file, a directory and a symlink to the file: each must be refused by name and left in
// place.
TEST_F(PublicSocketTest, AnythingButAnOwnSocketIsRefusedAndKept) {
  test::write_file(temp / "file", "x");
  std::filesystem::create_directory(temp / "dir");
  std::filesystem::create_symlink(temp / "file", temp / "link");
  for (const char* name : {"file", "dir", "link"}) {
    EXPECT_EQ(failure_of(temp / name), "refusing to replace an unowned or non-socket path") << name;
    EXPECT_TRUE(present(temp / name)) << name;
  }
  // Only root can hand the dead socket to another uid; this checks refusal when the socket belongs
  // to someone else.
  if (::geteuid() == 0) {
    { util::UniqueFd closed = listen_at(path); }
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failure_of(path), "refusing to replace an unowned or non-socket path");
    EXPECT_TRUE(present(path));
  }
}

TEST_F(PublicSocketTest, BindCreatesAPrivateSocketThatCleansUpAfterItself) {
  boost::asio::io_context io;
  const auto paths = daemon_api::paths::DaemonPaths::from_roots(temp / "run", temp / "state");
  {
    // The returned socket lives only inside this scope; once it is destroyed the socket file must
    // be gone.
    std::shared_ptr<daemon_api::socket::OwnedSocket> bound = bind_public_socket(io.get_executor(), paths);
    struct stat entry {};
    ASSERT_EQ(::lstat(paths.socket().c_str(), &entry), 0);
    EXPECT_TRUE(S_ISSOCK(entry.st_mode));
    EXPECT_EQ(entry.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(paths.socket().parent_path().c_str(), &entry), 0);
    // The directory holding the socket is private to its owner as well.
    EXPECT_EQ(entry.st_mode & 07777, 0700u);
    // A second bind while the first listens is refused.
    EXPECT_THROW(bind_public_socket(io.get_executor(), paths), SocketInUse);
  }
  // The socket file is removed once the last reference to the bound socket is released.
  EXPECT_FALSE(present(paths.socket()));
}

}  // namespace
}  // namespace zorvane::daemon::server
