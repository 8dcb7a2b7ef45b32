/*
 * Tests the workspace file service: how change records serialize, and how published batches get
 * revisions and reach subscribers through a bounded broadcast. It also tests how candidate paths,
 * mutation paths and watcher events are checked against the disk before being published. Further
 * tests cover how watch events and walks skip excluded folders and symlinks, and that the tree
 * answer matches the sorted snapshot record byte for byte. Disk tests build a temporary tree first
 * and drive the service's async calls through block_on on a small runtime.
 */
#include "app/workspace/service.hpp"
#include "async/runtime.hpp"
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::app::workspace {
namespace {

using Status = async::Broadcast<ChangeBatch>::Received::Status;

// Unset optional fields are left out of the JSON, but an empty changes list is still written as
// []. An attached entry nests as a full FileEntry object.
TEST(ChangeRecords, LeaveOutWhatIsAbsent) {
  EXPECT_EQ(json::to_compact(FileEntry{.path = "a/b", .name = "b", .kind = FileKind::Directory}),
            R"({"path":"a/b","name":"b","kind":"directory"})");
  EXPECT_EQ(json::to_compact(FileChange{.path = "gone", .kind = ChangeKind::Deleted}),
            R"({"path":"gone","kind":"deleted"})");
  EXPECT_EQ(json::to_compact(ChangeBatch{.revision = 7, .reset = true}), R"({"revision":7,"reset":true,"changes":[]})");
  FileChange added{.path = "x", .kind = ChangeKind::Added};
  added.entry = FileEntry{.path = "x", .name = "x", .kind = FileKind::File, .size = 3, .modified_ms = 1700000000123};
  EXPECT_EQ(
      json::to_compact(added),
      R"({"path":"x","kind":"added","entry":{"path":"x","name":"x","kind":"file","size":3,"modified_ms":1700000000123}})");
}

// A new service starts at revision 1, and publish_reset moves it to 2. An empty change list
// returns the current revision, 2, without publishing.
TEST(FileServiceBatches, RevisionsRiseByOnePerPublishedBatchInTheOrderSubscribersSeeThem) {
  FileService service("/w");
  EXPECT_EQ(service.revision(), 1u);
  BatchReceiver receiver = service.subscribe();
  EXPECT_EQ(service.publish_reset(), 2u);
  EXPECT_EQ(service.publish_changes({}), 2u);  // nothing to publish spends no revision

  // Publishers racing: every batch reaches the subscriber with the revision one above the last.
  std::vector<std::thread> publishers;
  // 4 threads times 50 batches adds 200 revisions, so the final revision is 2 + 200 = 202.
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&service] {
      for (int i = 0; i < 50; ++i) service.publish_changes({FileChange{.path = "p", .kind = ChangeKind::Updated}});
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  EXPECT_EQ(service.revision(), 202u);
  std::uint64_t expected = 2;
  // The receiver must see revisions 2 through 202 with no gap and no Lagged status, so expected
  // ends at 203. Only the first batch, revision 2, is a reset.
  while (auto received = receiver.try_recv()) {
    ASSERT_EQ(received->status, Status::Value);
    EXPECT_EQ(received->value.revision, expected);
    EXPECT_EQ(received->value.reset, expected == 2);
    ++expected;
  }
  EXPECT_EQ(expected, 203u);
}

// Publishing kBatchCapacity + 3 resets overruns the receiver by three. Its first try_recv reports
// Lagged with missed = 3, and revisions 2, 3 and 4 are the ones lost.
TEST(FileServiceBatches, ASubscriberMoreThanTheCapacityBehindIsToldItLagged) {
  FileService service("/w");
  BatchReceiver receiver = service.subscribe();
  for (std::size_t i = 0; i < FileService::kBatchCapacity + 3; ++i) service.publish_reset();
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, Status::Lagged);
  EXPECT_EQ(first->missed, 3u);
  auto next = receiver.try_recv();
  ASSERT_TRUE(next);
  // After the lag report, delivery resumes at the oldest batch still held, revision 5.
  EXPECT_EQ(next->value.revision, 5u);
}

}  // namespace
}  // namespace zorvane::app::workspace

namespace zorvane::app::workspace {
namespace {

// Builds w/a/b, an excluded w/node_modules and a file w/y.txt before each test.
class PublishOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "w/a/b");
    std::filesystem::create_directories(dir_ / "w/node_modules");
    std::ofstream(dir_ / "w/y.txt") << "y";
  }
  std::filesystem::path root() const { return dir_ / "w"; }
  // Publishes on the caller's thread and gives the batch it sent, if any.
  std::optional<ChangeBatch> publish(FileService& service, CandidateMap candidates) {
    // The receiver is made before publishing because a new subscriber gets only later batches.
    // Each call therefore sees just its own batch and never one from an earlier case.
    BatchReceiver receiver = service.subscribe();
    async::Runtime runtime{1, 1};
    runtime.block_on([&](asio::any_io_executor) { return service.publish_candidates(candidates); });
    auto received = receiver.try_recv();
    // No batch was sent, as with empty candidates, so changes_of reports "none".
    if (!received) return std::nullopt;
    return received->value;
  }
  test::TempDir dir_;
};

// Renders each change as path:kind, with "+" when an entry is attached, each followed by a space,
// e.g. "a:added+ ".
std::string changes_of(const std::optional<ChangeBatch>& batch) {
  if (!batch) return "none";
  std::string out;
  for (const FileChange& change : batch->changes) {
    out += change.path + ":" + std::string(json::enum_name(change.kind)) + (change.entry ? "+" : "") + " ";
  }
  return out;
}

TEST_F(PublishOnDisk, CandidatesBecomeOneBatchOfWhatTheDiskHolds) {
  FileService service(root());
  struct Case {
    CandidateMap candidates;
    std::string expected;
  };
  // The given kind is replaced by what the disk holds. An existing "a" marked Deleted is published
  // as added with its entry, and its child a/b is then dropped. A missing "gone" stays deleted and
  // its child is dropped. The existing but excluded node_modules is published as deleted.
  const std::vector<Case> cases = {
      {{{"a", ChangeKind::Deleted}, {"a/b", ChangeKind::Updated}}, "a:added+ "},
      {{{"a", ChangeKind::Updated}, {"a/b", ChangeKind::Added}}, "a:updated+ a/b:added+ "},
      {{{"gone", ChangeKind::Deleted}, {"gone/x", ChangeKind::Added}}, "gone:deleted "},
      {{{"node_modules", ChangeKind::Added}}, "node_modules:deleted "},
      {{}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(changes_of(publish(service, c.candidates)), c.expected);
  // The four non-empty cases publish revisions 2 through 5, and the empty case spends none.
  EXPECT_EQ(service.revision(), 5u);
}

TEST_F(PublishOnDisk, AMutationsPathsAndWatcherEventsArePublishedAsTheyStandNow) {
  FileService service(root());
  BatchReceiver receiver = service.subscribe();
  async::Runtime runtime{1, 1};
  std::vector<std::filesystem::path> renamed = {root() / "x.txt", root() / "y.txt"};
  // x.txt is missing and is published as deleted, while y.txt exists and is published as updated
  // with its entry. The call returns the new revision, 2.
  EXPECT_EQ(runtime.block_on([&](asio::any_io_executor) { return service.reconcile_mutation_paths(renamed); }), 2u);
  EXPECT_EQ(changes_of(receiver.try_recv()->value), "x.txt:deleted y.txt:updated+ ");
  // Outside the root, the root itself: nothing; one path twice: the last kind wins.
  std::vector<WatcherEvent> events = {{ChangeKind::Added, {"/elsewhere/x", root().string(), (root() / "q").string()}},
                                      {ChangeKind::Deleted, {(root() / "q").string()}}};
  // Revision 3 holds only q. Its final kind, Deleted, matches the disk, where q does not exist.
  runtime.block_on([&](asio::any_io_executor) { return service.publish_watcher_events(events); });
  EXPECT_EQ(changes_of(receiver.try_recv()->value), "q:deleted ");
  std::vector<WatcherEvent> outside = {{ChangeKind::Added, {"/elsewhere/x", root().string()}}};
  // Events that are all outside the root or on the root itself publish nothing, so the revision
  // stays 3.
  EXPECT_EQ(runtime.block_on([&](asio::any_io_executor) { return service.publish_watcher_events(outside); }), 3u);
}

// "/w2/x" shares the "/w" prefix only as a string, so it is not inside. The root itself,
// node_modules and .git/objects are dropped as well. When nothing is kept, as with
// workspace-blobs, the result is empty.
TEST(FilterWatchEvent, KeepsOnlyPathsStrictlyInsideThatThePolicyKeeps) {
  const WatcherExclusionPolicy policy;
  notify::Event event{.kind = notify::EventKind::Modified,
                      .paths = {"/w", "/w2/x", "/w/node_modules/a", "/w/.git/objects/ab", "/w/src/a"}};
  std::optional<notify::Event> kept = filter_watch_event(event, "/w", policy);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->paths, (std::vector<std::filesystem::path>{"/w/src/a"}));
  event.paths = {"/w", "/w/workspace-blobs/x"};
  EXPECT_FALSE(filter_watch_event(event, "/w", policy));
}

// Byte order puts "A.txt" before "a.txt". node_modules is skipped, the outlink symlink to a folder
// is not entered, and the alias.txt symlink to a file is not listed.
TEST(WalkFiles, ListsRegularFilesByByteOrderNeverEnteringExcludedFoldersOrLinks) {
  test::TempDir dir;
  for (const char* file : {"w/A.txt", "w/a.txt", "w/b/c.txt", "w/node_modules/x.js", "out/secret"}) {
    std::filesystem::create_directories((dir / file).parent_path());
    std::ofstream(dir / file) << "x";
  }
  std::filesystem::create_symlink(dir / "out", dir / "w/outlink");
  std::filesystem::create_symlink(dir / "w/a.txt", dir / "w/alias.txt");
  FileService service(dir / "w");
  std::vector<std::string> found;
  for (const auto& [relative, absolute] : service.walk_files("")) found.push_back(relative);
  EXPECT_EQ(found, (std::vector<std::string>{"A.txt", "a.txt", "b/c.txt"}));
  // The stamped walk lists the same files, each with its own folder, name and metadata.
  std::ofstream(dir / "w/b/c.txt") << "longer";
  const StampedFiles stamped = service.walk_stamped_files("");
  std::vector<std::string> stamped_found;
  for (const StampedFile& file : stamped.files) {
    stamped_found.push_back(file.relative);
    // A stamped file keeps only an index into folders plus its name, and joining the two must
    // rebuild its absolute path.
    const std::filesystem::path absolute = stamped.folders[file.folder] / file.name;
    EXPECT_EQ(absolute, dir / "w" / file.relative);
    EXPECT_EQ(file.size, std::filesystem::file_size(absolute)) << file.relative;
    EXPECT_TRUE(file.regular);
    EXPECT_GT(file.modified_ns, 0u);
  }
  EXPECT_EQ(stamped_found, found);
  // Asking to walk through a symlinked folder throws, not listing the link's target.
  EXPECT_EQ(test::expect_error<util::Error>([&] { service.walk_files("outlink"); }),
            "directory is outside the workspace or is not a directory");
}

// The tree answer is written straight from the listing's buffers; it must be, byte for byte, the
// TreeSnapshot record of the same entries sorted by sort_entries, across requests reusing them.
TEST(TreeAnswer, IsTheSnapshotRecordOfTheSortedEntriesByteForByte) {
  test::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  // Names that escape, break UTF-8, lower-case beyond ASCII, tie when lower-cased, share their
  // first 16 bytes or differ only past them, and nest.
  const std::vector<std::string> files = {"Readme",
                                          "README",
                                          "readme",
                                          "quote\"d",
                                          "back\\slash",
                                          "tab\tname",
                                          "ctl\x01name",
                                          "bad\xff\xfename",
                                          "\xc3\x96lwert",
                                          "\xc3\xa9"
                                          "cole",
                                          "\xc3\x89"
                                          "COLE",
                                          "a_very_long_name_one.txt",
                                          "A_VERY_LONG_NAME_ONE.TXT",
                                          "a_very_long_name_two.txt",
                                          "a_very_long_name_",
                                          "a_very_long_nam",
                                          "sub/inner.txt",
                                          "sub/deeper/x",
                                          "Sub2/y",
                                          "node_modules/skipped",
                                          "sub/deeper/deepest/z/w/v",
                                          "\xe1\xba\x9e-sharp",
                                          "eight_ch_5",
                                          "eight_ch_2",
                                          "eight_ch_9",
                                          "eight_ch_1",
                                          "eight_ch_7",
                                          "Eight_ch_3"};
  for (const std::string& file : files) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << file;
  }
  // Adds an empty folder and a symlink to sub, which the "link" case below asks for.
  std::filesystem::create_directory(root / "Empty");
  std::filesystem::create_symlink(root / "sub", root / "link");
  async::Runtime runtime{1, 1};
  FileService service(root, runtime.blocking());
  // Raises the revision to 2, which the expected snapshot reads back through service.revision().
  service.publish_reset();
  struct Case {
    std::string path;
    ScanOptions options;
  };
  const std::vector<Case> cases = {
      {"", {.depth = 1}},
      {"", {.depth = 4}},
      {"", {.depth = 4, .resolve_metadata = true}},
      {"", {.depth = 1, .resolve_single_child_descendants = true}},
      {"sub", {.depth = 2, .resolve_metadata = true}},
      {"./sub//deeper", {.depth = 9}},
      {"link", {.depth = 2}},
  };
  // Every request is made twice, so the second round repeats them over the buffers the first round
  // left behind.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " depth " + std::to_string(c.options.depth));
      // The expected bytes are built independently: scan the tree, sort with sort_entries, then
      // serialize a TreeSnapshot whose path is normalize_relative of the request.
      std::vector<FileEntry> entries = scan_tree(service.disk(), c.path, c.options, service.exclusions());
      sort_entries(entries);
      const TreeSnapshot expected{
          .revision = service.revision(), .path = normalize_relative(c.path), .entries = std::move(entries)};
      const std::string answer =
          runtime.block_on([&](asio::any_io_executor) { return service.snapshot_json(c.path, c.options); });
      EXPECT_EQ(answer, json::to_compact(expected));
    }
  }
}

}  // namespace
}  // namespace zorvane::app::workspace
