/*
 * Exercises the runtime directory and socket file helpers against the real filesystem.
 * ensure_private_directory must create a directory, or tighten an existing one, to mode 0700. It
 * must refuse relative paths, symlinks, plain files and directories owned by another user, and
 * leave each of them untouched. socket_identity reads a socket file's inode and device, and
 * bind_owned_socket binds a listener whose cleanup and destruction remove the socket file only
 * while it still has that identity. Failures are checked by the IoErrorKind and message they
 * raise.
 */
#include "daemon_api/socket/owned_socket.hpp"
#include "daemon_api/socket/private_directory.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorvane::daemon_api::socket {
namespace {

using util::IoError;
using util::IoErrorKind;

// Uses lstat, so a symlink's own mode is read and not its target's; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Returns the IoError that the action throws; if it throws none, the test is marked failed and an
// empty placeholder error is returned so that callers can go on.
IoError expect_io_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const IoError& error) {
    return error;
  }
  ADD_FAILURE() << "expected an I/O error";
  return IoError(IoErrorKind::Other, "");
}

// A plain socket file bound at the path, as another daemon would leave it.
void bind_plain_socket(const std::filesystem::path& path) {
  // Closing the descriptor after bind leaves the socket file on disk, which is the state these
  // tests need.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf keeps the path within sun_path, so an overlong path is cut short rather than
  // overflowing it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(EnsurePrivateDirectory, CreatesAndTightensTheLastComponentOnly) {
  test::TempDir dir;
  // With umask 022, any directory the call creates without forcing its mode gets 0755, which shows
  // that only the last component is tightened to 0700. The old mask is restored straight after.
  const mode_t previous = ::umask(022);
  const auto runtime = dir / "parent" / "runtime";
  ensure_private_directory(runtime);
  ::umask(previous);
  EXPECT_EQ(mode_of(runtime), 0700u);
  EXPECT_EQ(mode_of(dir / "parent"), 0755u);

  // A directory that already exists with a looser mode is brought back to 0700.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  ensure_private_directory(runtime);
  EXPECT_EQ(mode_of(runtime), 0700u);
  ensure_private_directory(runtime);  // repeating is harmless

  // Even a directory its owner cannot read is made private again.
  ASSERT_EQ(::chmod(runtime.c_str(), 0000), 0);
  ensure_private_directory(runtime);
  EXPECT_EQ(mode_of(runtime), 0700u);
}

TEST(EnsurePrivateDirectory, RefusesRelativePathsSymlinksAndFiles) {
  test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The working directory is moved into the temporary directory, so a wrongly created relative
  // directory would appear there and be caught by the check below; it is moved back before the
  // checks.
  IoError relative = expect_io_error([] { ensure_private_directory("relative/dir"); });
  std::filesystem::current_path(previous);
  EXPECT_EQ(relative.kind(), IoErrorKind::InvalidInput);
  EXPECT_STREQ(relative.what(), "runtime directory must be absolute");
  EXPECT_FALSE(std::filesystem::exists(dir / "relative"));

  std::filesystem::create_directory(dir / "real");
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The symlink is refused without touching its target, whose mode stays 0755.
  IoError link = expect_io_error([&] { ensure_private_directory(dir / "link"); });
  EXPECT_EQ(link.kind(), IoErrorKind::PermissionDenied);
  EXPECT_STREQ(link.what(), "runtime path must be a real directory");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(mode_of(dir / "real"), 0755u);

  test::write_file(dir / "file", "x");
  IoError file = expect_io_error([&] { ensure_private_directory(dir / "file"); });
  EXPECT_EQ(file.kind(), IoErrorKind::AlreadyExists);
  // Creating over a plain file fails with os error 17, EEXIST on Linux, which reaches the caller
  // as AlreadyExists.
  EXPECT_TRUE(std::string(file.what()).ends_with("(os error 17)")) << file.what();
}

TEST(EnsurePrivateDirectory, RefusesADirectoryOwnedBySomeoneElse) {
  test::TempDir dir;
  // When the test runs as root, /tmp would belong to the test's own user, so a directory is made
  // and handed to another uid instead.
  std::filesystem::path foreign = "/tmp";  // root's, for a test that does not run as root
  if (::geteuid() == 0) {
    foreign = dir / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const mode_t before = mode_of(foreign);
  IoError error = expect_io_error([&] { ensure_private_directory(foreign); });
  EXPECT_EQ(error.kind(), IoErrorKind::PermissionDenied);
  EXPECT_STREQ(error.what(), "runtime directory is not owned by the current user");
  // The refusal leaves the foreign directory's mode unchanged.
  EXPECT_EQ(mode_of(foreign), before);
}

// A missing path gives NotFound, and a path that is not a socket gives InvalidData; a bound
// socket's identity matches the inode and device that lstat reports.
TEST(SocketIdentity, OfSocketsOnly) {
  test::TempDir dir;
  IoError missing = expect_io_error([&] { socket_identity(dir / "none.sock"); });
  EXPECT_EQ(missing.kind(), IoErrorKind::NotFound);

  test::write_file(dir / "file", "x");
  IoError file = expect_io_error([&] { socket_identity(dir / "file"); });
  EXPECT_EQ(file.kind(), IoErrorKind::InvalidData);
  EXPECT_STREQ(file.what(), "socket path changed type");

  bind_plain_socket(dir / "a.sock");
  const SocketIdentity identity = socket_identity(dir / "a.sock");
  struct stat info;
  ASSERT_EQ(::lstat((dir / "a.sock").c_str(), &info), 0);
  EXPECT_EQ(identity.inode, info.st_ino);
  EXPECT_EQ(identity.device, info.st_dev);
}

TEST(OwnedSocket, BindsPrivatelyAndRemovesOnlyItsOwnFile) {
  boost::asio::io_context io;
  test::TempDir dir;
  const auto path = dir / "daemon.sock";
  {
    auto owned = bind_owned_socket(io.get_executor(), path);
    // The socket file is created with mode 0600, owner read and write only, with no other
    // permission bits among the lower nine.
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
    EXPECT_EQ(owned->identity(), socket_identity(path));
    EXPECT_TRUE(owned->listener().is_open());
    EXPECT_TRUE(owned->listener().non_blocking());

    // Binding again while the file stands fails and leaves the file alone.
    IoError busy = expect_io_error([&] { bind_owned_socket(io.get_executor(), path); });
    // os error 98 is EADDRINUSE on Linux; the failed second bind does not unlink the existing
    // file, so its identity is unchanged.
    EXPECT_TRUE(std::string(busy.what()).ends_with("(os error 98)")) << busy.what();
    EXPECT_EQ(socket_identity(path), owned->identity());

    owned->cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    // A second cleanup after the file is gone raises no error.
    owned->cleanup();  // already gone: still fine
  }

  // Another daemon's socket at the same path is left in place, by cleanup and by destruction.
  {
    // The file is replaced by a new socket with a different identity, so neither cleanup nor the
    // destructor at the end of this block may remove it.
    auto owned = bind_owned_socket(io.get_executor(), path);
    std::filesystem::remove(path);
    bind_plain_socket(path);
    const SocketIdentity other = socket_identity(path);
    owned->cleanup();
    EXPECT_EQ(socket_identity(path), other);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);

  // A regular file in its place is an error and is kept.
  {
    // A regular file at the path makes cleanup throw InvalidData, and the file's contents survive
    // both that call and the destructor.
    auto owned = bind_owned_socket(io.get_executor(), path);
    std::filesystem::remove(path);
    test::write_file(path, "not a socket");
    IoError changed = expect_io_error([&] { owned->cleanup(); });
    EXPECT_EQ(changed.kind(), IoErrorKind::InvalidData);
    EXPECT_STREQ(changed.what(), "socket path changed type");
  }
  EXPECT_EQ(test::read_file(path), "not a socket");
}

// Going out of scope without an explicit cleanup still removes the socket file.
TEST(OwnedSocket, DestructionRemovesTheFile) {
  boost::asio::io_context io;
  test::TempDir dir;
  {
    auto owned = bind_owned_socket(io.get_executor(), dir / "d.sock");
    EXPECT_TRUE(std::filesystem::exists(dir / "d.sock"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "d.sock"));
}

}  // namespace
}  // namespace zorvane::daemon_api::socket
