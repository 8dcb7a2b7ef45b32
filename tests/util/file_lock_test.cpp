#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/file_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace zorvane::util {
namespace {

// flock locks belong to the open file, so two FileLocks of one path conflict even in one process.
TEST(FileLock, HoldersExcludeEachOtherUntilReleased) {
  test::TempDir dir;
  const auto path = dir / "locks" / "x.lock";
  std::filesystem::create_directories(path.parent_path());
  FileLock first = FileLock::open(path, 0600);
  FileLock second = FileLock::open(path);
  first.lock();
  EXPECT_FALSE(second.try_lock());
  first.unlock();
  EXPECT_TRUE(second.try_lock());
  {
    FileLock third = FileLock::open(path);
    int waits = 0;
    // Busy: the waiting note comes once, before the blocking wait; release the holder meanwhile
    // is not possible in one thread, so check the note through a free lock instead.
    second.unlock();
    third.lock_or_wait([&] { ++waits; });
    EXPECT_EQ(waits, 0);
    EXPECT_FALSE(first.try_lock());
  }
  // Destroying a holder releases its lock.
  EXPECT_TRUE(first.try_lock());

  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLock, RefusesALinkAndAMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  EXPECT_EQ(test::expect_error<IoError>([&] { FileLock::open(dir / "link.lock"); }),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  EXPECT_EQ(test::expect_error<IoError>([&] { FileLock::open(dir / "no" / "x.lock"); }),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvane::util
