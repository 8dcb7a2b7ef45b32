/*
 * Converts one terminal's state to and from its handoff record. capture_handoff_state reads the
 * id, process group and size, then takes the formatted screens and the output tail under the
 * runtime's joint emulator-and-history access. That tail comes from carried_history, which walks
 * newest first and may cut the oldest piece. restored_history rebuilds an OutputHistory from the
 * carried pieces on the receiving side.
 */
#include "daemon/handoff/handoff_state.hpp"

#include <algorithm>

namespace zorvane::daemon::handoff {

ScreenRecord to_record(const terminal::TerminalScreenHandoff& screen) {
  ScreenRecord record{ByteString{screen.primary}, std::nullopt};
  if (screen.alternate) record.alternate = ByteString{*screen.alternate};
  return record;
}

terminal::TerminalScreenHandoff from_record(const ScreenRecord& record) {
  terminal::TerminalScreenHandoff screen{record.primary.bytes, std::nullopt};
  if (record.alternate) screen.alternate = record.alternate->bytes;
  return screen;
}

std::vector<terminal::OutputChunk> carried_history(const terminal::OutputHistory& history, std::size_t limit) {
  std::vector<terminal::OutputChunk> pieces;
  std::size_t taken = 0;
  const auto& chunks = history.chunks();
  // Example with two 5000-byte chunks and limit 8192: the newest is kept whole (taken 5000), the
  // older keeps only its last 3192 bytes, and the loop stops.
  for (auto it = chunks.rbegin(); it != chunks.rend() && taken < limit; ++it) {
    const std::string& bytes = *it->bytes;
    const std::size_t keep = std::min(bytes.size(), limit - taken);
    // A whole chunk shares its existing string; only a cut piece is copied.
    auto piece =
        keep == bytes.size() ? it->bytes : std::make_shared<const std::string>(bytes.substr(bytes.size() - keep));
    pieces.push_back(terminal::OutputChunk{std::move(piece), it->sequence});
    taken += keep;
  }
  // Collected newest first, so reversed to put the oldest piece first.
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

TerminalHandoffState capture_handoff_state(terminal::TerminalRuntime& runtime) {
  TerminalHandoffState state;
  state.runtime_id = runtime.id();
  if (runtime.child_pid()) state.process_group = static_cast<std::int32_t>(*runtime.child_pid());
  const terminal::PtySize size = runtime.current_size();
  state.rows = size.rows;
  state.cols = size.cols;
  runtime.with_emulator_and_history([&](vt::Terminal& emulator, const terminal::OutputHistory& history) {
    state.screen = to_record(terminal::capture_screen(emulator));
    for (const terminal::OutputChunk& piece : carried_history(history)) {
      state.history.push_back(ByteString{*piece.bytes});
      state.history_sequences.push_back(piece.sequence);
    }
    state.history_sequence = history.last_sequence();
  });
  return state;
}

terminal::OutputHistory restored_history(const TerminalHandoffState& state) {
  std::vector<terminal::OutputChunk> chunks;
  chunks.reserve(state.history.size());
  for (std::size_t i = 0; i < state.history.size(); ++i) {
    // history_sequences is defaulted on reading and so may be shorter than history; each piece
    // without its own number takes history_sequence.
    const std::uint64_t sequence =
        i < state.history_sequences.size() ? state.history_sequences[i] : state.history_sequence;
    chunks.push_back(terminal::OutputChunk{std::make_shared<const std::string>(state.history[i].bytes), sequence});
  }
  return terminal::OutputHistory::restore(std::move(chunks), state.history_sequence);
}

}  // namespace zorvane::daemon::handoff
