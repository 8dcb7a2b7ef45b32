/*
 * Checks helpers that read, write, stat and remove paths below a root without following symbolic
 * links. relative_below is tested alone as a purely lexical check. A fixture then builds root/sub
 * beside an outside folder whose secret file must never change, and the tests plant links from
 * inside the root to it. Errors are compared by full text, which names either the first link met
 * or the path and the root.
 */
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace zorvane::util {
namespace {

namespace fs = std::filesystem;

TEST(RelativeBelow, LexicalContainment) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<fs::path> expected;
  };
  // "/a/bc" shows containment goes by whole components, not string prefix; "/a/b/../c" and "/a"
  // escape the root, while "." and trailing slashes drop out and the root itself gives an empty
  // path.
  for (const Case& c :
       {Case{"/a/b", "/a/b/c/d", fs::path("c/d")}, Case{"/a/b/", "/a/b/c", fs::path("c")},
        Case{"/a/b", "/a/b", fs::path()}, Case{"/a/b", "/a/bc", std::nullopt}, Case{"/a/b", "/a/b/../c", std::nullopt},
        Case{"/a/b", "/a", std::nullopt}, Case{"/a/b", "/a/b/./c/", fs::path("c")}}) {
    EXPECT_EQ(relative_below(c.root, c.path), c.expected) << c.root << " " << c.path;
  }
}

class NoFollow : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "root" / "sub");
    fs::create_directories(dir_ / "outside");
    // A known content that the link tests read back to prove nothing wrote through to it.
    test::write_file(dir_ / "outside" / "secret", "user file");
    root_ = dir_ / "root";
  }
  test::TempDir dir_;
  fs::path root_;
};

TEST_F(NoFollow, WritesAndReadsBelowTheRoot) {
  // The last argument is the mode for the folders "new" and "deep" that the write has to create,
  // checked below as owner_all.
  write_file_within(root_, root_ / "new" / "deep" / "f.txt", "data", {.mode = 0640, .exact_mode = true}, 0700);
  EXPECT_EQ(read_file_within(root_, root_ / "new" / "deep" / "f.txt"), "data");
  EXPECT_TRUE(is_regular_file_within(root_, root_ / "new" / "deep" / "f.txt"));
  EXPECT_EQ(fs::status(root_ / "new").permissions(), fs::perms::owner_all);
  // Exactly 0640, as the file options asked.
  EXPECT_EQ(fs::status(root_ / "new" / "deep" / "f.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A link the sandboxed program planted must neither redirect a write nor be read through.
TEST_F(NoFollow, LinksAreNeverFollowed) {
  fs::create_directory_symlink(dir_ / "outside", root_ / "sub" / "folder");
  fs::create_symlink(dir_ / "outside" / "secret", root_ / "sub" / "file");

  // The write stops at the first linked component and names it, so nothing appears in the outside
  // folder.
  EXPECT_EQ(test::expect_error<IoError>([&] { write_file_within(root_, root_ / "sub" / "folder" / "x", "bad", {}); }),
            (root_ / "sub" / "folder").string() + " is a symbolic link");
  EXPECT_EQ(test::expect_error<IoError>([&] { read_file_within(root_, root_ / "sub" / "folder" / "secret"); }),
            (root_ / "sub" / "folder").string() + " is a symbolic link");
  EXPECT_EQ(test::expect_error<IoError>([&] { read_file_within(root_, root_ / "sub" / "file"); }),
            (root_ / "sub" / "file").string() + " is a symbolic link");
  // A link yields false here rather than an error, whether it is the path itself or a parent of
  // it.
  EXPECT_FALSE(is_regular_file_within(root_, root_ / "sub" / "file"));
  EXPECT_FALSE(is_regular_file_within(root_, root_ / "sub" / "folder" / "secret"));
  // lstat_within reports the link itself, not what it points to.
  EXPECT_TRUE(S_ISLNK(lstat_within(root_, root_ / "sub" / "file")->st_mode));

  // A link at the target itself is replaced, not written through.
  write_file_within(root_, root_ / "sub" / "file", "mine", {});
  // The link is gone and a regular file stands in its place, while its old target keeps "user
  // file".
  EXPECT_FALSE(fs::is_symlink(root_ / "sub" / "file"));
  EXPECT_EQ(test::read_file(dir_ / "outside" / "secret"), "user file");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "x"));
}

// A tree below the root goes whole, with the links in it; what a link points to stays.
TEST_F(NoFollow, RemovingATreeRemovesLinksNotTheirTargets) {
  fs::create_directories(root_ / "sub" / "tree" / "a" / "b");
  test::write_file(root_ / "sub" / "tree" / "a" / "b" / "f", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / "sub" / "tree" / "a" / "out");
  fs::create_symlink(dir_ / "outside" / "secret", root_ / "sub" / "tree" / "file");
  // The tree holds a link to a folder and one to a file; removal takes the links and leaves the
  // outside folder and secret alone.
  EXPECT_TRUE(remove_tree_within(root_, root_ / "sub" / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "sub" / "tree")));

  fs::create_directory_symlink(dir_ / "outside", root_ / "sub" / "link");
  // A link named as the tree itself is removed as a link and counts as removed.
  EXPECT_TRUE(remove_tree_within(root_, root_ / "sub" / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "sub" / "link")));
  // Below a linked parent nothing is reached.
  fs::create_directory_symlink(dir_ / "outside", root_ / "parent");
  EXPECT_FALSE(remove_tree_within(root_, root_ / "parent" / "secret"));
  // A path under a linked parent and a missing path both give false rather than throwing.
  EXPECT_FALSE(remove_tree_within(root_, root_ / "sub" / "missing"));
  EXPECT_EQ(test::read_file(dir_ / "outside" / "secret"), "user file");
}

TEST_F(NoFollow, PathsOutsideTheRootAreRefused) {
  EXPECT_EQ(test::expect_error<IoError>([&] { write_file_within(root_, dir_ / "outside" / "y", "x", {}); }),
            (dir_ / "outside" / "y").string() + " is outside " + root_.string());
  EXPECT_EQ(test::expect_error<IoError>([&] { read_file_within(root_, root_ / ".." / "outside" / "secret"); }),
            (root_ / ".." / "outside" / "secret").string() + " is outside " + root_.string());
  // A relative path is joined to the root first, and the message shows that joined form.
  EXPECT_EQ(test::expect_error<IoError>([&] { open_dir_below(root_, "sub/../.."); }),
            (root_ / "sub/../..").string() + " is outside " + root_.string());
}

}  // namespace
}  // namespace zorvane::util
