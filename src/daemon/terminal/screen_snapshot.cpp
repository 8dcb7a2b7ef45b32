/*
 * Fits a terminal's screens to a client's size and brings clients up to date. attachment_snapshot
 * chooses between replaying history and sending a full transcript. viewport_target and
 * correct_viewport diff what a client should show against an emulator without scrollback that
 * holds what it does show.
 */
#include "daemon/terminal/screen_snapshot.hpp"

#include "daemon/terminal/transcript.hpp"

namespace zorvane::daemon::terminal {

std::string viewport_snapshot(vt::Terminal& emulator, std::uint16_t rows, std::uint16_t cols) {
  return viewport_target(emulator, rows, cols).formatted();
}

TerminalScreenHandoff viewport_target(vt::Terminal& emulator, std::uint16_t rows, std::uint16_t cols) {
  return resize_handoff_screen(capture_screen(emulator), rows, cols);
}

AttachmentSnapshot attachment_snapshot(vt::Terminal& emulator, const OutputHistory& history, std::uint16_t rows,
                                       std::uint16_t cols, std::optional<std::uint64_t> after) {
  AttachmentSnapshot snapshot;
  // A missing sequence, or one the history can no longer continue from, forces a reset: the full
  // transcript replaces the replayed chunks.
  snapshot.reset = !after.has_value() || !history.can_continue_from(*after);
  if (snapshot.reset) {
    snapshot.transcript = primary_transcript(emulator);
  } else {
    snapshot.replay = history.after(*after);
  }
  snapshot.screen = viewport_snapshot(emulator, rows, cols);
  snapshot.last_sequence = history.last_sequence();
  return snapshot;
}

bool viewport_shows(const vt::Terminal& emulator, const vt::Terminal& client_viewport, std::uint16_t rows,
                    std::uint16_t cols) {
  return emulator.rows() == rows && emulator.cols() == cols && client_viewport.rows() == rows &&
         client_viewport.cols() == cols && emulator.same_screen(client_viewport);
}

std::string correct_viewport(const TerminalScreenHandoff& target, vt::Terminal& client_viewport, std::uint16_t rows,
                             std::uint16_t cols) {
  const TerminalScreenHandoff shown = capture_screen(client_viewport);
  std::string correction;
  const bool client_alternate = shown.alternate.has_value();
  // When only the target is on the alternate screen, there is no shown alternate screen to diff
  // against, so it is drawn whole after switching to it. When only the client is on it, the client
  // leaves it first and the primaries are diffed.
  if (!client_alternate && !target.alternate) {
    correction = screen_state_diff::diff(target.primary, shown.primary, rows, cols);
  } else if (!client_alternate) {
    correction = "\x1b[?1049h" + *target.alternate;
  } else if (!target.alternate) {
    correction = "\x1b[?1049l" + screen_state_diff::diff(target.primary, shown.primary, rows, cols);
  } else {
    correction = screen_state_diff::diff(*target.alternate, *shown.alternate, rows, cols);
  }
  // Keeps client_viewport matching the client, so the next diff starts from there.
  client_viewport.feed_out_of_band(correction);
  return correction;
}

}  // namespace zorvane::daemon::terminal
