/*
 * Tests OutputHistory, which gives appended chunks consecutive sequence numbers starting at 1 and
 * answers after(n) with only the chunks numbered above n. Once the kept bytes exceed kMaxBytes it
 * drops the oldest chunks, but the sequence counter keeps running. Chunks hand out shared byte
 * buffers rather than copies.
 */
#include "daemon/terminal/output_history.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

// Reduces chunks to their sequence numbers, so a whole result can be compared as one vector.
std::vector<std::uint64_t> sequences(const std::vector<OutputChunk>& chunks) {
  std::vector<std::uint64_t> out;
  for (const OutputChunk& chunk : chunks) out.push_back(chunk.sequence);
  return out;
}

TEST(OutputHistory, NumbersChunksFromOneAndReturnsOnlyNewerOnes) {
  OutputHistory history;
  EXPECT_EQ(history.last_sequence(), 0u);
  EXPECT_TRUE(history.after(0).empty());
  history.append("a");
  history.append("bc");
  const OutputChunk third = history.append("def");
  EXPECT_EQ(third.sequence, 3u);
  EXPECT_EQ(*third.bytes, "def");
  EXPECT_EQ(history.total_bytes(), 6u);
  // after() is exclusive: with chunks 1..3, after(2) gives only 3, and after(3) or after(99) gives
  // nothing.
  EXPECT_EQ(sequences(history.after(0)), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(sequences(history.after(2)), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(history.after(3).empty());
  EXPECT_TRUE(history.after(99).empty());
}

TEST(OutputHistory, KeepsAtMostFourMebibytesDroppingTheOldestAndKeepsCounting) {
  OutputHistory history;
  const std::string mebibyte(1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) history.append(mebibyte);
  // Four appends of 1024*1024 bytes equal kMaxBytes exactly, which shows the limit is inclusive:
  // nothing is dropped yet.
  EXPECT_EQ(history.total_bytes(), OutputHistory::kMaxBytes);
  EXPECT_EQ(history.chunks().size(), 4u);

  history.append("y");  // one byte over: the oldest mebibyte goes
  EXPECT_EQ(history.chunks().size(), 4u);
  // After this append the history holds 4 MiB + 1 byte, which is over the limit, so chunk 1 goes.
  // That leaves 3 MiB + 1 byte in chunks 2..5.
  EXPECT_EQ(history.total_bytes(), 3 * mebibyte.size() + 1);
  EXPECT_EQ(history.chunks().front().sequence, 2u);
  EXPECT_EQ(history.last_sequence(), 5u);
  EXPECT_EQ(sequences(history.after(0)), (std::vector<std::uint64_t>{2, 3, 4, 5}));

  // A single chunk larger than the limit cannot be kept at all.
  history.append(std::string(OutputHistory::kMaxBytes + 1, 'z'));
  // The oversized chunk evicts everything, itself included, yet it still uses sequence 6, so the
  // next append gets 7.
  EXPECT_TRUE(history.chunks().empty());
  EXPECT_EQ(history.total_bytes(), 0u);
  EXPECT_EQ(history.last_sequence(), 6u);
  EXPECT_EQ(history.append("next").sequence, 7u);
}

TEST(OutputHistory, ChunkBytesAreSharedNotCopied) {
  OutputHistory history;
  const OutputChunk chunk = history.append("shared");
  // Equal pointers show that after() returns the same buffer that append() returned.
  EXPECT_EQ(history.after(0).front().bytes.get(), chunk.bytes.get());
}

}  // namespace
}  // namespace zorvane::daemon::terminal
