/*
 * Tests WatchTree, which keeps one watch per folder under each root and turns raw inotify records
 * into Notices: either Events or WatchErrors. Watches are added and removed through an injected
 * Kernel pair of callbacks. FakeKernel therefore hands out descriptors, runs out of budget on
 * demand and tracks which descriptors are live. record() builds records byte by byte and
 * feed()/process() parse them. events() and errors() split the resulting notices back apart.
 */
#include "notify/inotify_tree.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace zorvane::notify {
namespace {

namespace fs = std::filesystem;

// A kernel stand-in: one descriptor per path, and a watch budget to run out of.
struct FakeKernel {
  // wds keeps every path ever added, with its descriptor, even after removal. live holds only the
  // descriptors not yet removed.
  std::map<std::string, int> wds;
  std::set<int> live;
  int next = 1;
  // The budget counts live watches. Lowering it to live.size() makes the next new folder fail.
  std::size_t budget = 1000;

  // A live path gets its old descriptor back, so a duplicate add costs nothing. The budget is
  // checked before existence, so at the limit even a missing path gets ENOSPC. A path that is not
  // a directory gets ENOENT. The fd and mask arguments are ignored.
  WatchTree::Kernel kernel() {
    return {[this](const std::string& path, int, std::uint32_t) {
              auto it = wds.find(path);
              if (it != wds.end() && live.contains(it->second)) return it->second;
              if (live.size() >= budget) {
                errno = ENOSPC;
                return -1;
              }
              if (!fs::is_directory(path)) {
                errno = ENOENT;
                return -1;
              }
              wds[path] = next;
              live.insert(next);
              return next++;
            },
            [this](int wd) { live.erase(wd); }};
  }
  // Uses at(), so asking for a path that was never added throws.
  int wd(const fs::path& path) const { return wds.at(path.string()); }
};

// Appends one raw record as read(2) would return it.
void record(std::string& buffer, int wd, std::uint32_t mask, const std::string& name = "", std::uint32_t cookie = 0) {
  inotify_event event{};
  event.wd = wd;
  event.mask = mask;
  event.cookie = cookie;
  event.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 1 + 15) / 16 * 16);
  buffer.append(reinterpret_cast<const char*>(&event), sizeof event);
  std::string padded = name;
  padded.resize(event.len, '\0');
  buffer += padded;
}

std::vector<Event> events(const std::vector<Notice>& notices) {
  std::vector<Event> out;
  for (const Notice& notice : notices) {
    if (const Event* event = std::get_if<Event>(&notice)) out.push_back(*event);
  }
  return out;
}

std::vector<std::string> errors(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const Notice& notice : notices) {
    if (const WatchError* error = std::get_if<WatchError>(&notice)) out.push_back(error->what());
  }
  return out;
}

class WatchTreeTest : public ::testing::Test {
 protected:
  // The tree has four folders: root, a, a/b and c.
  void SetUp() override {
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(root() / "c");
  }
  fs::path root() const { return dir.path() / "root"; }
  std::vector<Notice> feed(const std::string& buffer) {
    std::vector<Notice> out;
    tree.process(std::span<const char>(buffer.data(), buffer.size()), out);
    return out;
  }

  test::TempDir dir;
  FakeKernel kernel;
  // kernel is declared before tree, so it is constructed first. The callbacks capture this object.
  WatchTree tree{kernel.kernel()};
  std::vector<Notice> notices;
};

TEST_F(WatchTreeTest, WatchesEveryFolderOfTheTreeOnce) {
  tree.add_root(root(), notices);
  tree.add_root(root(), notices);
  // Adding the same root twice leaves four watches, one per folder.
  EXPECT_EQ(tree.watch_count(), 4u);
  EXPECT_TRUE(tree.has_root(root()));
  EXPECT_TRUE(tree.watched(root() / "a" / "b"));
  EXPECT_TRUE(notices.empty());

  // A second root inside the first keeps its folders when the outer root goes.
  tree.add_root(root() / "a", notices);
  tree.remove_root(root());
  // After the outer root is removed, only a and a/b stay watched, through the inner root.
  EXPECT_EQ(tree.watch_count(), 2u);
  EXPECT_TRUE(tree.watched(root() / "a" / "b"));
  tree.remove_root(root() / "a");
  EXPECT_EQ(tree.watch_count(), 0u);
  EXPECT_TRUE(kernel.live.empty());
}

TEST_F(WatchTreeTest, OverflowAsksForARescanOfEveryRoot) {
  tree.add_root(root(), notices);
  std::string buffer;
  record(buffer, kernel.wd(root()), IN_CREATE, "x");
  // A wd of -1 with IN_Q_OVERFLOW marks the queue overflow. The create before it is still reported
  // first.
  record(buffer, -1, IN_Q_OVERFLOW);
  auto out = events(feed(buffer));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].kind, EventKind::Rescan);
  EXPECT_EQ(out[1].paths, std::vector<fs::path>{root()});
}

TEST_F(WatchTreeTest, WatchLimitWhileAddingARootFailsAndLeavesNothingWatched) {
  // With two watches allowed, the third folder fails. The root and the folder already watched must
  // be rolled back so nothing stays live.
  kernel.budget = 2;
  try {
    tree.add_root(root(), notices);
    FAIL() << "adding should fail";
  } catch (const WatchError& e) {
    EXPECT_TRUE(e.limit_reached());
    EXPECT_NE(std::string(e.what()).find("watch limit reached"), std::string::npos);
    // 28 is ENOSPC on Linux, the errno the fake sets.
    EXPECT_NE(std::string(e.what()).find("(os error 28)"), std::string::npos);
  }
  EXPECT_FALSE(tree.has_root(root()));
  EXPECT_EQ(tree.watch_count(), 0u);
  EXPECT_TRUE(kernel.live.empty());

  // A missing root gets ENOENT from the fake and throws, just as the limit does.
  EXPECT_THROW(tree.add_root(dir.path() / "missing", notices), WatchError);
}

TEST_F(WatchTreeTest, NewFolderIsWatchedAndItsEarlierContentReported) {
  tree.add_root(root(), notices);
  // The folder's content exists before the record is fed, so the tree must scan it. That content
  // is reported with scanned set.
  fs::create_directories(root() / "new" / "deep");
  test::write_file(root() / "new" / "run.json", "{}");
  std::string buffer;
  record(buffer, kernel.wd(root()), IN_CREATE | IN_ISDIR, "new");
  auto notices_out = feed(buffer);
  auto out = events(notices_out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            (Event{EventKind::Created, ItemKind::Folder, ModifyKind::None, RenameKind::None, {root() / "new"}, false}));
  std::set<fs::path> scanned;
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_TRUE(out[i].scanned);
    scanned.insert(out[i].paths.at(0));
  }
  EXPECT_EQ(scanned, (std::set<fs::path>{root() / "new" / "deep", root() / "new" / "run.json"}));
  EXPECT_TRUE(tree.watched(root() / "new" / "deep"));

  // Out of watches for the next new folder: reported, with a rescan of it.
  kernel.budget = kernel.live.size();
  fs::create_directories(root() / "more");
  buffer.clear();
  record(buffer, kernel.wd(root()), IN_CREATE | IN_ISDIR, "more");
  notices_out = feed(buffer);
  ASSERT_EQ(errors(notices_out).size(), 1u);
  EXPECT_NE(errors(notices_out)[0].find("failed to watch " + (root() / "more").string()), std::string::npos);
  out = events(notices_out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].kind, EventKind::Rescan);
  EXPECT_EQ(out[1].paths, std::vector<fs::path>{root() / "more"});
}

TEST_F(WatchTreeTest, RenamesArePairedAndMovedFoldersFollowed) {
  tree.add_root(root(), notices);
  const int b = kernel.wd(root() / "a" / "b");
  std::string buffer;
  // Cookie 7 pairs the MOVED_FROM with the MOVED_TO into one Renamed event. The later modify on
  // b's old descriptor is then reported under the new path.
  record(buffer, kernel.wd(root() / "a"), IN_MOVED_FROM | IN_ISDIR, "b", 7);
  record(buffer, kernel.wd(root() / "c"), IN_MOVED_TO | IN_ISDIR, "b2", 7);
  record(buffer, b, IN_MODIFY, "run.json");
  // Cookie 8 has no MOVED_TO in the buffer, so the event stays a From-only rename.
  record(buffer, kernel.wd(root()), IN_MOVED_FROM, "gone.txt", 8);
  auto out = events(feed(buffer));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, EventKind::Renamed);
  EXPECT_EQ(out[0].rename, RenameKind::Both);
  EXPECT_EQ(out[0].paths, (std::vector<fs::path>{root() / "a" / "b", root() / "c" / "b2"}));
  EXPECT_EQ(out[1].paths, std::vector<fs::path>{root() / "c" / "b2" / "run.json"});
  EXPECT_EQ(out[1].modify, ModifyKind::Data);
  EXPECT_EQ(out[2].rename, RenameKind::From);
  EXPECT_TRUE(tree.watched(root() / "c" / "b2"));
  EXPECT_FALSE(tree.watched(root() / "a" / "b"));

  // A folder moved out of the tree is no longer watched.
  buffer.clear();
  // A folder moved out with no matching MOVED_TO is taken as having left the tree. Its descriptor
  // is removed from the kernel.
  record(buffer, kernel.wd(root() / "c"), IN_MOVED_FROM | IN_ISDIR, "b2", 9);
  out = events(feed(buffer));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rename, RenameKind::From);
  EXPECT_FALSE(tree.watched(root() / "c" / "b2"));
  EXPECT_FALSE(kernel.live.contains(b));
}

TEST_F(WatchTreeTest, RootRemovalEndsItsWatch) {
  tree.add_root(root(), notices);
  const int wd = kernel.wd(root());
  std::string buffer;
  record(buffer, wd, IN_DELETE_SELF);
  // IN_IGNORED after the delete adds no event of its own. The deleted root is dropped from the
  // roots.
  record(buffer, wd, IN_IGNORED);
  auto out = events(feed(buffer));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, EventKind::Removed);
  EXPECT_EQ(out[0].paths, std::vector<fs::path>{root()});
  EXPECT_FALSE(tree.has_root(root()));
}

}  // namespace
}  // namespace zorvane::notify

namespace zorvane::notify {
namespace {

// A folder swapped for a link to an outside tree just after its watch was added is listed as it
// was opened, and nothing outside the tree gets watched.
TEST(WatchTreeWalk, AFolderSwappedForALinkIsNotFollowed) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "inner");
  fs::create_directories(dir.path() / "outside" / "secret");
  std::set<std::string> watched_paths;
  int next = 1;
  // The add callback swaps root/a for a link while its watch is being added, and returns a
  // descriptor only when it was handed an open fd.
  WatchTree tree(WatchTree::Kernel{[&](const std::string& path, int fd, std::uint32_t) {
                                     watched_paths.insert(path);
                                     if (path == (root / "a").string()) {
                                       fs::rename(root / "a", dir.path() / "moved");
                                       fs::create_directory_symlink(dir.path() / "outside", root / "a");
                                     }
                                     return fd >= 0 ? next++ : -1;
                                   },
                                   [](int) {}});
  std::vector<Notice> notices;
  tree.add_root(root, notices);
  // root/a/inner is listed from the folder that was opened, even though the path now names a link
  // to outside.
  EXPECT_EQ(watched_paths,
            (std::set<std::string>{root.string(), (root / "a").string(), (root / "a" / "inner").string()}));
  EXPECT_FALSE(tree.watched(root / "a" / "secret"));
}

TEST(WatchTreeWalk, SkippedFolderNamesAreNeitherWatchedNorEntered) {
  test::TempDir dir;
  const fs::path root = dir.path() / "node_modules";  // a root is watched whatever its name
  fs::create_directories(root / "src" / "node_modules" / "pkg");
  fs::create_directories(root / "lib");
  FakeKernel kernel;
  WatchTree tree(kernel.kernel(),
                 [](const std::filesystem::path& folder) { return folder.filename() == "node_modules"; });
  std::vector<Notice> notices;
  tree.add_root(root, notices);
  // The three watches are root, src and lib.
  EXPECT_EQ(tree.watch_count(), 3u);
  EXPECT_FALSE(tree.watched(root / "src" / "node_modules"));

  fs::create_directories(root / "lib" / "node_modules" / "x");
  std::string buffer;
  record(buffer, kernel.wd(root / "lib"), IN_CREATE | IN_ISDIR, "node_modules");
  std::vector<Notice> out;
  tree.process(std::span<const char>(buffer.data(), buffer.size()), out);
  // A skipped folder created later is still reported. The watch count stays three.
  ASSERT_EQ(events(out).size(), 1u);  // the creation is still reported
  EXPECT_FALSE(tree.watched(root / "lib" / "node_modules"));
  EXPECT_EQ(tree.watch_count(), 3u);
}

}  // namespace
}  // namespace zorvane::notify
