#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::daemon::terminal {

// One read of terminal output; the bytes are shared, never copied per receiver.
struct OutputChunk {
  std::shared_ptr<const std::string> bytes;
  std::uint64_t sequence = 0;
};

// The most recent output, at most kMaxBytes in total (or empty), numbered from 1.
class OutputHistory {
 public:
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  // A history carried over from another daemon: the chunks as given (oldest first) and the last
  // sequence, from which numbering continues.
  static OutputHistory restore(std::vector<OutputChunk> chunks, std::uint64_t last_sequence);

  // Numbers the bytes with the next sequence, keeps them and drops the oldest chunks while
  // the total is over the limit. Returns the new chunk.
  OutputChunk append(std::string bytes);

  // Copies of the retained chunks newer than `sequence`, oldest first.
  std::vector<OutputChunk> after(std::uint64_t sequence) const;

  // Whether a client holding output up to `sequence` can continue from the retained chunks.
  bool can_continue_from(std::uint64_t sequence) const;

  std::uint64_t last_sequence() const { return last_sequence_; }
  std::size_t total_bytes() const { return total_bytes_; }
  const std::deque<OutputChunk>& chunks() const { return chunks_; }

 private:
  std::deque<OutputChunk> chunks_;
  std::size_t total_bytes_ = 0;
  std::uint64_t last_sequence_ = 0;
};

}  // namespace zorvane::daemon::terminal
