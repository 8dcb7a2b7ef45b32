/*
 * Unit tests for the file service's change records and batches. They check how records are written
 * as JSON and that each published batch takes the next revision, even under concurrent publishers.
 * They also check that a subscriber left too far behind is told how many batches it missed.
 */
#include "app/fs/service.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorvane::app::fs {
namespace {

using Status = async::Broadcast<ChangeBatch>::Received::Status;

TEST(ChangeRecords, LeaveOutWhatIsAbsent) {
  // Fields with no value (size, modified time, entry) are left out of the JSON, but an empty
  // changes list is still written.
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

TEST(FileServiceBatches, RevisionsRiseByOnePerPublishedBatchInTheOrderSubscribersSeeThem) {
  FileService service("/w");
  // A new service starts at revision 1, before anything is published.
  EXPECT_EQ(service.revision(), 1u);
  BatchReceiver receiver = service.subscribe();
  // The first published batch takes revision 2.
  EXPECT_EQ(service.publish_reset(), 2u);
  EXPECT_EQ(service.publish_changes({}), 2u);  // nothing to publish spends no revision

  // Publishers racing: every batch reaches the subscriber with the revision one above the last.
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&service] {
      for (int i = 0; i < 50; ++i) service.publish_changes({FileChange{.path = "p", .kind = ChangeKind::Updated}});
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  // Four threads each publishing 50 batches on top of revision 2 end at 202.
  EXPECT_EQ(service.revision(), 202u);
  std::uint64_t expected = 2;
  // try_recv returns nothing once the receiver has read everything published.
  while (auto received = receiver.try_recv()) {
    ASSERT_EQ(received->status, Status::Value);
    EXPECT_EQ(received->value.revision, expected);
    // Only the first batch received is the reset; all the others are change batches.
    EXPECT_EQ(received->value.reset, expected == 2);
    ++expected;
  }
  // All 201 batches, revisions 2 through 202, arrived in order with no gap.
  EXPECT_EQ(expected, 203u);
}

TEST(FileServiceBatches, ASubscriberMoreThanTheCapacityBehindIsToldItLagged) {
  FileService service("/w");
  BatchReceiver receiver = service.subscribe();
  // Each reset spends a revision, so the receiver falls kBatchCapacity + 3 batches behind.
  for (std::size_t i = 0; i < FileService::kBatchCapacity + 3; ++i) service.publish_reset();
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, Status::Lagged);
  // The lag is reported once, as its own message, before any surviving value.
  EXPECT_EQ(first->missed, 3u);
  auto next = receiver.try_recv();
  ASSERT_TRUE(next);
  // Revisions 2, 3 and 4 were the three missed, so the oldest batch still held is revision 5.
  EXPECT_EQ(next->value.revision, 5u);
}

}  // namespace
}  // namespace zorvane::app::fs
