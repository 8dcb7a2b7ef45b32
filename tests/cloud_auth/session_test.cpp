/*
 * Tests the stored sign-in session file and its lock file, driving them only through files on
 * disk. write_session must replace an existing file that has wider permissions with a fixed
 * nine-key JSON layout, narrow both the file and its directory to owner-only access, and leave no
 * .tmp entry behind. read_session tolerates reordered and unknown keys but refuses a file that
 * lacks a required key. lock_session holds an exclusive flock on a sibling .lock file until the
 * SessionLock goes out of scope.
 */
#include "cloud_auth/session.hpp"
#include "cloud_auth/session_lock.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zorvane::cloud_auth {
namespace {

using test::expect_error;

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so file-type bits
// cannot spoil a comparison with 0600. A failed stat is recorded as a failure but still returns a
// masked value.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The last three fields are empty so the layout test can check that they are written as JSON null
// rather than left out.
HumanSession sample() {
  return HumanSession{"https://example.com", "client_1",   "access",     "refresh",   "user_1",
                      "a@example.com",       std::nullopt, std::nullopt, std::nullopt};
}

TEST(SessionFile, WritesNineKeysInOrderWithNullsPrivately) {
  test::TempDir dir;
  // The nested directory and a 0644 file are made first, so the test shows that write_session
  // narrows existing modes as well as replacing existing content.
  const auto path = dir / "deep/state/auth.json";
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0755);
  test::write_file(path, "{}");
  ::chmod(path.c_str(), 0644);

  write_session(path, sample());
  EXPECT_EQ(test::read_file(path),
            "{\n  \"origin\": \"https://example.com\",\n  \"client_id\": \"client_1\",\n  \"access_token\": "
            "\"access\",\n  \"refresh_token\": \"refresh\",\n  \"user_id\": \"user_1\",\n  \"user_email\": "
            "\"a@example.com\",\n  \"user_name\": null,\n  \"user_picture_url\": null,\n  \"organization_id\": "
            "null\n}\n");
  // Both checks must pass even though the directory was 0755 and the file 0644 before the write.
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.parent_path()), 0700);
  // Any .tmp sibling still in the directory fails the test, so no temporary file from the write
  // may be left behind.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_EQ(read_session(path), sample());
}

TEST(SessionFile, ReadsLenientlyAndRefusesIncompleteFiles) {
  test::TempDir dir;
  const auto path = dir / "auth.json";
  // A file that does not exist reads as nullopt, not as an error.
  EXPECT_EQ(read_session(path), std::nullopt);
  // The keys are reversed, there is an unknown key, and an optional field is an explicit null; all
  // of it must still decode to the sample.
  test::write_file(path, R"({"extra":1,"user_email":"a@example.com","user_id":"user_1","refresh_token":"refresh",
    "access_token":"access","client_id":"client_1","origin":"https://example.com","user_name":null})");
  EXPECT_EQ(read_session(path), sample());
  // Only access_token is missing here, so the IoError text must name that key.
  test::write_file(path, R"({"origin":"o","client_id":"c","refresh_token":"r","user_id":"u","user_email":"e"})");
  EXPECT_TRUE(expect_error<util::IoError>([&] { read_session(path); }).find("access_token") != std::string::npos);
}

TEST(SessionFile, DeleteTellsWhetherAFileWasThere) {
  test::TempDir dir;
  const auto path = dir / "auth.json";
  write_session(path, sample());
  // The first delete reports true because a file was there. The second reports false instead of
  // throwing.
  EXPECT_TRUE(delete_session(path));
  EXPECT_FALSE(delete_session(path));
  // A bare name has no directory part, and writing to it fails with this exact text.
  EXPECT_EQ(expect_error<util::IoError>([] { write_session("auth.json", sample()); }), "session path has no parent");
}

TEST(SessionLock, IsExclusiveAcrossOpenFilesAndNarrowsTheMode) {
  test::TempDir dir;
  const auto path = dir / "state/auth.json";
  // The lock file sits beside the session file, with .json replaced by .lock.
  EXPECT_EQ(session_lock_path(path), dir / "state/auth.lock");
  std::filesystem::create_directories(path.parent_path());
  // The lock file is made world-writable first, so the mode check below proves that lock_session
  // narrows it to 0600.
  test::write_file(session_lock_path(path), "");
  ::chmod(session_lock_path(path).c_str(), 0666);
  {
    SessionLock held = lock_session(path);
    EXPECT_TRUE(held.held());
    EXPECT_EQ(mode_of(session_lock_path(path)), 0600);
    EXPECT_EQ(mode_of(path.parent_path()), 0700);
    // flock locks belong to an open file description, so a second open of the same file must fail
    // a non-blocking exclusive lock while held is alive.
    const int other = ::open(session_lock_path(path).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  // The same attempt succeeds once the SessionLock has left scope, which shows that destroying it
  // releases the lock.
  const int after = ::open(session_lock_path(path).c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);
  ::close(after);
  // Releasing the lock leaves the lock file in place.
  EXPECT_TRUE(std::filesystem::exists(session_lock_path(path)));
}

}  // namespace
}  // namespace zorvane::cloud_auth
