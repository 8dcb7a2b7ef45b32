/*
 * Exercises write_file_atomic, temporary_path_for and remove_stale_temporaries in a real temporary
 * directory. A write goes to a hidden temporary beside the target, named after it, and is then
 * renamed over the target. The tests check that a failure keeps the old target and leaves no
 * temporary, that symlinks are replaced rather than followed, how modes meet the umask, and which
 * leftovers a cleanup deletes.
 */
#include "test_support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::util {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // 07777 keeps the permission bits plus setuid, setgid and sticky and drops the file-type bits;
  // lstat reports on a link itself.
  return info.st_mode & 07777;
}

// Names in the directory that look like leftover temporary files.
std::vector<std::string> temporaries_in(const std::filesystem::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// Returns the caught error so the caller can check its kind and text; when nothing throws it
// records a failure and returns a blank error, so the caller's checks still run.
IoError expect_io_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const IoError& error) {
    return error;
  }
  ADD_FAILURE() << "expected an I/O error";
  return IoError(IoErrorKind::Other, "");
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  test::TempDir dir;
  // A non-empty directory at the target: the temporary is written and synced, the rename fails.
  std::filesystem::create_directories(dir / "target" / "inside");
  const IoError error = expect_io_error([&] { write_file_atomic(dir / "target", "content\n"); });
  // The text ends with the error number in parentheses, as os_error_text formats it.
  EXPECT_TRUE(std::string(error.what()).ends_with(")")) << error.what();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(WriteFileAtomic, UnwritableDirectoryFailsAndTargetStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test::TempDir dir;
  const auto locked = dir / "locked";
  // This first write also creates the missing locked directory.
  write_file_atomic(locked / "state.json", "old\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  const IoError error = expect_io_error([&] { write_file_atomic(locked / "state.json", "new\n"); });
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(error.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(test::read_file(locked / "state.json"), "old\n");
}

TEST(WriteFileAtomic, PathWithoutParentIsRefused) {
  for (const char* path : {"/", ""}) {
    const IoError error = expect_io_error([&] { write_file_atomic(path, "x"); });
    EXPECT_EQ(error.kind(), IoErrorKind::InvalidInput);
    EXPECT_STREQ(error.what(), "state path has no parent directory");
  }
}

TEST(WriteFileAtomic, TargetSymlinkIsReplacedNotFollowed) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "state.json");
  write_file_atomic(dir / "state.json", "new\n");
  // The rename replaces the link entry itself, so the file it pointed to keeps its content.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "state.json"));
  EXPECT_EQ(test::read_file(dir / "state.json"), "new\n");
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "untouched");
}

TEST(WriteFileAtomic, BareFileNameLandsInTheWorkingDirectory) {
  test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  write_file_atomic("plain.json", "{}\n");
  std::filesystem::current_path(previous);
  EXPECT_EQ(test::read_file(dir / "plain.json"), "{}\n");
}

TEST(TemporaryPath, NameFollowsTheTarget) {
  const std::string name = temporary_path_for("/d/catalog.json").filename();
  EXPECT_TRUE(name.starts_with(".catalog.json.")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // 36 characters sit between the target's name and the suffix, the length of a hyphenated UUID
  // like the one in the stale-temporaries test.
  EXPECT_EQ(name.size(), std::string(".catalog.json.").size() + 36 + 4);
  EXPECT_EQ(temporary_path_for("/d/catalog.json").parent_path(), "/d");
  EXPECT_NE(temporary_path_for("/d/x"), temporary_path_for("/d/x"));
  // A name that is not valid UTF-8, or is '..', gets the fixed prefix '.state.' instead of its
  // own.
  EXPECT_TRUE(temporary_path_for("/d/\xff").filename().native().starts_with(".state."));
  EXPECT_TRUE(temporary_path_for("/d/..").filename().native().starts_with(".state."));
}

TEST(WriteFileAtomic, ModesAndTheFailedStep) {
  test::TempDir dir;
  // Under umask 077 the exact mode 0755 is kept as given, while the default masks 0644 to 0644 &
  // ~077 = 0600.
  const mode_t previous = ::umask(077);
  write_file_atomic(dir / "exact", "x", {.mode = 0755, .exact_mode = true});
  write_file_atomic(dir / "masked", "x", {.mode = 0644});
  ::umask(previous);
  EXPECT_EQ(mode_of(dir / "exact"), 0755u);
  EXPECT_EQ(mode_of(dir / "masked"), 0600u);

  // A non-empty directory at the target makes the rename step fail, and the error names the
  // temporary it used beside the target.
  std::filesystem::create_directories(dir / "busy" / "inside");
  try {
    write_file_atomic(dir / "busy", "x");
    ADD_FAILURE() << "expected a failure";
  } catch (const AtomicWriteError& error) {
    EXPECT_EQ(error.step(), AtomicWriteError::Step::Rename);
    EXPECT_EQ(error.temporary().parent_path(), dir.path());
    EXPECT_TRUE(error.temporary().filename().native().starts_with(".busy."));
  }
}

TEST(StaleTemporaries, OnlyOldTemporariesOfTheTargetAreRemoved) {
  test::TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::string uuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // Every case is an hour old, past the one-minute cutoff, so only the name made exactly of dot,
  // target, UUID and '.tmp' is removed; 'short' lacks the UUID shape and '.runs.json.' belongs to
  // another target.
  const Case cases[] = {
      {".catalog.json." + uuid + ".tmp", true, true},
      {".catalog.json." + uuid + ".tmp.keep", true, false},  // not a temporary's name
      {".catalog.json.short.tmp", true, false},
      {".runs.json." + uuid + ".tmp", true, false},  // another target's
      {"catalog.json", true, false},
  };
  for (const Case& c : cases) {
    test::write_file(dir / c.name, "x");
    if (c.old) std::filesystem::last_write_time(dir / c.name, now - std::chrono::hours(1));
  }
  // A temporary being written now, and a link and a folder with a temporary's name, stay.
  const std::string live = ".catalog.json.1f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp";
  test::write_file(dir / live, "x");
  std::filesystem::create_symlink(dir / "catalog.json",
                                  dir / (".catalog.json.2f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp"));
  std::filesystem::create_directory(dir / (".catalog.json.3f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp"));

  EXPECT_EQ(remove_stale_temporaries(dir / "catalog.json", now - std::chrono::minutes(1)), 1u);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  // Eight entries were made: five cases, the live file, the link and the folder; one removal
  // leaves seven.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 7);
}

}  // namespace
}  // namespace zorvane::util
