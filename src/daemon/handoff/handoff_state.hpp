#pragma once

// What travels for one terminal when a daemon hands its terminals to a replacement: size,
// screens, the tail of its output with sequence numbers, and its process group. Only the PTY
// master changes hands (as a descriptor); the programs never notice.

#include "daemon/handoff/byte_string.hpp"
#include "daemon/terminal/output_history.hpp"
#include "daemon/terminal/runtime.hpp"
#include "daemon/terminal/screen_handoff.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon::handoff {

// Output carried per terminal, in bytes.
inline constexpr std::size_t kCarriedHistoryBytes = 8192;

// The two screens as formatted states; `alternate` only when it was active.
struct ScreenRecord {
  ByteString primary;
  std::optional<ByteString> alternate;

  friend bool operator==(const ScreenRecord&, const ScreenRecord&) = default;
  ZORVANE_RECORD(ScreenRecord, ZORVANE_FIELD(primary), ZORVANE_FIELD(alternate).write_null())
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

struct TerminalHandoffState {
  std::string runtime_id;
  std::optional<std::int32_t> process_group;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // The last sequence number the terminal produced (0 when none).
  std::uint64_t history_sequence = 0;
  // The tail of the retained output, oldest piece first, at most 8192 bytes in all.
  std::vector<ByteString> history;
  std::vector<std::uint64_t> history_sequences;
  ScreenRecord screen;

  friend bool operator==(const TerminalHandoffState&, const TerminalHandoffState&) = default;
  ZORVANE_RECORD(TerminalHandoffState, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(process_group).write_null(),
                 ZORVANE_FIELD(rows), ZORVANE_FIELD(cols), ZORVANE_FIELD(history_sequence), ZORVANE_FIELD(history),
                 ZORVANE_FIELD(history_sequences).defaulted(), ZORVANE_FIELD(screen))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

ScreenRecord to_record(const terminal::TerminalScreenHandoff& screen);
terminal::TerminalScreenHandoff from_record(const ScreenRecord& record);

// The newest retained output, at most `limit` bytes: whole chunks, except that the oldest piece
// may keep only its end. Pieces come oldest first with their chunk's sequence number.
std::vector<terminal::OutputChunk> carried_history(const terminal::OutputHistory& history,
                                                   std::size_t limit = kCarriedHistoryBytes);

// Captures a terminal whose reader is parked: size, screens, output tail, process group.
TerminalHandoffState capture_handoff_state(terminal::TerminalRuntime& runtime);

// The output history a rebuilt terminal starts with: piece i numbered history_sequences[i] (or
// history_sequence beyond its end), and history_sequence as the last sequence, so the next chunk
// read continues the numbering.
terminal::OutputHistory restored_history(const TerminalHandoffState& state);

}  // namespace zorvane::daemon::handoff
