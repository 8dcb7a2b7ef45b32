/*
 * Rebuilds a history from carried-over chunks. The byte total is summed from the given chunks, and
 * numbering continues after the given last sequence.
 */
#include "daemon/terminal/output_history.hpp"

namespace zorvane::daemon::terminal {

OutputHistory OutputHistory::restore(std::vector<OutputChunk> chunks, std::uint64_t last_sequence) {
  OutputHistory history;
  for (OutputChunk& chunk : chunks) {
    history.total_bytes_ += chunk.bytes->size();
    history.chunks_.push_back(std::move(chunk));
  }
  history.last_sequence_ = last_sequence;
  return history;
}

}  // namespace zorvane::daemon::terminal
