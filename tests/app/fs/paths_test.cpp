/*
 * Unit tests for workspace paths. They cover normalizing a relative path while refusing escapes,
 * stripping a root prefix component by component, and the exclusion rules of the listing policy
 * and the stricter watcher policy. They also check that directory entries sort folders first, then
 * by fully lower-cased name.
 */
#include "app/fs/paths.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::app::fs {
namespace {

TEST(NormalizeRelative, KeepsNormalComponentsAndRefusesEveryEscape) {
  // Each pair is an input and its expected result. Empty and "." components vanish and a trailing
  // slash is dropped. Names that only look special ("...", a leading dot, a backslash, non-ASCII
  // bytes) pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"", ""},         {".", ""},
      {"./", ""},       {"./src//lib/./x.txt/", "src/lib/x.txt"},
      {"...", "..."},   {".hidden", ".hidden"},
      {"a\\b", "a\\b"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [text, expected] : kept) EXPECT_EQ(normalize_relative(text), expected) << text;
  // An absolute path and a path with an embedded NUL both get the "must be relative" error, not
  // the escape error.
  for (const std::string& text : std::vector<std::string>{"/etc/passwd", std::string("a\0b", 3)}) {
    EXPECT_EQ(test::expect_error<util::Error>([&] { normalize_relative(text); }),
              "path must be relative to the workspace root");
  }
  // Any ".." component is refused, even where resolving it would stay inside the root, as with
  // "a/../b".
  for (const char* text : {"a/../b", "..", "a/.."}) {
    EXPECT_EQ(test::expect_error<util::Error>([&] { normalize_relative(text); }),
              "path cannot escape the workspace root");
  }
}

TEST(RelativeToRoot, StripsTheRootComponentByComponent) {
  // The root itself maps to the empty relative path.
  EXPECT_EQ(relative_to_root("/w/app", "/w/app"), "");
  EXPECT_EQ(relative_to_root("/w/app", "/w/app/a/b"), "a/b");
  // Matching is by whole components, so a sibling whose name begins with the root's name is
  // outside it.
  EXPECT_EQ(relative_to_root("/w/app", "/w/app2/x"), std::nullopt);
  EXPECT_EQ(relative_to_root("/w/app", "/elsewhere"), std::nullopt);
  // No file has such a name: a watcher line naming one must not reach browsers as a change.
  EXPECT_EQ(relative_to_root("/w/app", std::string("/w/app/a\0b", 11)), std::nullopt);
}

// Dependency and build folder names are hidden wherever they appear as a whole component, while
// .git/objects is hidden only at the root.
TEST(ExclusionPolicy, HidesDependencyFoldersAndTheRootsObjectStoreOnly) {
  const ExclusionPolicy policy;
  for (const char* path : {"node_modules", "web/node_modules", "web/node_modules/react/index.js", "src/dist",
                           ".git/objects", ".git/objects/ab/cdef", ".git/subtree-cache/x", "a/__pycache__/m.pyc"}) {
    EXPECT_TRUE(policy.excludes(path)) << path;
  }
  // Matching is exact and case-sensitive per component, and .git itself and its other files stay
  // visible.
  for (const char* path : {"node_modules2", "Node_Modules", "my_target", ".git/objectsX", ".git", ".git/HEAD",
                           "sub/.git/objects", "workspace-blobs"}) {
    EXPECT_FALSE(policy.excludes(path)) << path;
  }
  const WatcherExclusionPolicy watcher;
  // The watcher policy also hides a workspace-blobs folder below the root, and it still hides what
  // the listing policy hides, such as node_modules.
  EXPECT_TRUE(watcher.excludes("rec/workspace-blobs/x"));
  EXPECT_TRUE(watcher.excludes("node_modules/x"));
  EXPECT_FALSE(watcher.excludes("src/x"));
}

TEST(WatcherExclusionPolicy, LeavesOutASavesTemporaryAndNothingNamedLikeIt) {
  const WatcherExclusionPolicy watcher;
  const std::string uuid = "0f8e2b9c-1d3a-4c5e-9b7f-a1b2c3d4e5f6";
  // A save's temporary is, in its last component: a dot, the file's name, ".zorvane-", a
  // 36-character identifier in that exact form, and ".tmp".
  for (const std::string& path : {".a.txt.zorvane-" + uuid + ".tmp", "src/.main.cpp.zorvane-" + uuid + ".tmp",
                                  ".file.zorvane-" + uuid + ".tmp"}) {
    EXPECT_TRUE(watcher.excludes(path)) << path;
  }
  // Each near miss breaks one part of that shape. The cases are: no leading dot, an empty file
  // name, no marker, another suffix, a shorter or non-hex identifier, a path beneath such a name,
  // and the bare suffix.
  for (const std::string& path :
       {"a.txt.zorvane-" + uuid + ".tmp", "..zorvane-" + uuid + ".tmp", ".a.txt." + uuid + ".tmp",
        ".a.txt.zorvane-" + uuid + ".bak", ".a.txt.zorvane-" + uuid.substr(1) + ".tmp",
        ".a.txt.zorvane-" + std::string(36, 'x') + ".tmp", ".a.txt.zorvane-" + uuid + ".tmp/inside",
        std::string(".tmp")}) {
    EXPECT_FALSE(watcher.excludes(path)) << path;
  }
  // Only the watcher skips these temporaries; the listing policy still shows them.
  EXPECT_FALSE(ExclusionPolicy().excludes(".a.txt.zorvane-" + uuid + ".tmp"));
}

TEST(CompareEntries, PutsFoldersFirstThenNamesByFullLowerCase) {
  // Path and name are the same, so only name and kind decide the order.
  auto entry = [](const char* name, FileKind kind) { return FileEntry{.path = name, .name = name, .kind = kind}; };
  EXPECT_LT(compare_entries(entry("zeta", FileKind::Directory), entry("alpha", FileKind::File)), 0);
  // Symlinks sort with folders, ahead of files.
  EXPECT_LT(compare_entries(entry("a-link", FileKind::Symlink), entry("b.txt", FileKind::File)), 0);
  EXPECT_GT(compare_entries(entry("Banana", FileKind::File), entry("apple", FileKind::File)), 0);
  // Names that are equal after lower-casing compare as equal.
  EXPECT_EQ(compare_entries(entry("apple", FileKind::File), entry("APPLE", FileKind::File)), 0);
  // Full mapping: "İ" lower-cases to "i̇" (two code points), after a plain "i".
  EXPECT_LT(compare_entries(entry("i", FileKind::File), entry("\xC4\xB0", FileKind::File)), 0);
  // "Readme" and "README" compare equal and must keep their given order, so sort_entries has to be
  // stable; "z" and "a" lead because they are a folder and a link.
  std::vector<FileEntry> entries = {entry("b", FileKind::File), entry("Readme", FileKind::File),
                                    entry("README", FileKind::File), entry("z", FileKind::Directory),
                                    entry("a", FileKind::Symlink)};
  sort_entries(entries);
  std::vector<std::string> names;
  for (const FileEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b", "Readme", "README"}));
}

}  // namespace
}  // namespace zorvane::app::fs
