/*
 * Turns an emulator's screens into formatted byte strings that a replacement daemon can replay,
 * redraws them at another size, and computes the bytes that change one screen state into another.
 * Each redraw and diff replays the bytes in a scratch emulator that has no scrollback.
 */
#include "daemon/terminal/screen_handoff.hpp"

namespace zorvane::daemon::terminal {

namespace {
constexpr std::string_view kLeaveAlternate = "\x1b[?1049l";
constexpr std::string_view kEnterAlternate = "\x1b[?1049h";

std::uint16_t at_least_one(std::uint16_t value) { return value == 0 ? 1 : value; }

// A scratch emulator without scrollback at the target size: the bytes are replayed in it, and its
// formatted state is what the screen looks like at that size.
std::string redraw_at(const std::string& bytes, std::uint16_t rows, std::uint16_t cols) {
  vt::Terminal emulator(rows, cols, 0);
  emulator.feed(bytes);
  return emulator.formatted_state();
}
}  // namespace

std::string TerminalScreenHandoff::formatted() const {
  // Always starts by leaving the alternate screen, so the primary state is drawn on the main
  // screen. When there is an alternate state, the replay re-enters the alternate screen and draws
  // it, ending where the capture was taken.
  std::string out(kLeaveAlternate);
  out += primary;
  if (alternate) {
    out += kEnterAlternate;
    out += *alternate;
  }
  return out;
}

TerminalScreenHandoff capture_screen(vt::Terminal& emulator) {
  TerminalScreenHandoff screen;
  if (!emulator.alternate_screen()) {
    screen.primary = emulator.formatted_state();
    return screen;
  }
  // Inside the alternate screen, its state is taken first. Leaving it out of band gives the
  // primary state, and re-entering and feeding the alternate state back rebuilds the alternate
  // screen as it was.
  screen.alternate = emulator.formatted_state();
  emulator.feed_out_of_band(kLeaveAlternate);
  screen.primary = emulator.formatted_state();
  emulator.feed_out_of_band(kEnterAlternate);
  emulator.feed_out_of_band(*screen.alternate);
  return screen;
}

TerminalScreenHandoff resize_handoff_screen(const TerminalScreenHandoff& screen, std::uint16_t rows,
                                            std::uint16_t cols) {
  // A zero dimension becomes 1 before either screen is redrawn.
  rows = at_least_one(rows);
  cols = at_least_one(cols);
  TerminalScreenHandoff resized;
  resized.primary = redraw_at(screen.primary, rows, cols);
  if (screen.alternate) resized.alternate = redraw_at(*screen.alternate, rows, cols);
  return resized;
}

namespace screen_state_diff {
std::string diff(std::string_view new_bytes, std::string_view old_bytes, std::uint16_t rows, std::uint16_t cols) {
  // Identical states give an empty diff without building any emulator. Otherwise both states are
  // replayed at the same size, and state_diff gives the bytes that turn the old screen into the
  // new one.
  if (new_bytes == old_bytes) return {};
  rows = at_least_one(rows);
  cols = at_least_one(cols);
  vt::Terminal old_screen(rows, cols, 0);
  old_screen.feed(old_bytes);
  vt::Terminal new_screen(rows, cols, 0);
  new_screen.feed(new_bytes);
  return new_screen.state_diff(old_screen.screen());
}
}  // namespace screen_state_diff

}  // namespace zorvane::daemon::terminal
