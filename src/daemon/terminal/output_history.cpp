/*
 * Keeps a byte-limited run of numbered output chunks, so a returning client can fetch the output
 * it missed. Chunks are appended at the back and trimmed from the front.
 */
#include "daemon/terminal/output_history.hpp"

namespace zorvane::daemon::terminal {

OutputChunk OutputHistory::append(std::string bytes) {
  // The sequence is pre-incremented, so the first chunk gets 1.
  OutputChunk chunk{std::make_shared<const std::string>(std::move(bytes)), ++last_sequence_};
  total_bytes_ += chunk.bytes->size();
  chunks_.push_back(chunk);
  // A single chunk larger than the limit is dropped as well. The history is then empty while
  // last_sequence has still advanced.
  while (total_bytes_ > kMaxBytes && !chunks_.empty()) {
    total_bytes_ -= chunks_.front().bytes->size();
    chunks_.pop_front();
  }
  return chunk;
}

std::vector<OutputChunk> OutputHistory::after(std::uint64_t sequence) const {
  std::vector<OutputChunk> result;
  for (const OutputChunk& chunk : chunks_) {
    if (chunk.sequence > sequence) result.push_back(chunk);
  }
  return result;
}

bool OutputHistory::can_continue_from(std::uint64_t sequence) const {
  if (chunks_.empty()) return sequence == last_sequence_;
  const std::uint64_t oldest = chunks_.front().sequence;
  // A client may hold output up to the chunk just before the oldest kept one; for example, with
  // oldest 5 and last 9, sequences 4 to 9 are accepted.
  const std::uint64_t lowest = oldest == 0 ? 0 : oldest - 1;
  return lowest <= sequence && sequence <= last_sequence_;
}

}  // namespace zorvane::daemon::terminal
