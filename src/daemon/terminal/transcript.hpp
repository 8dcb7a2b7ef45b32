#pragma once

#include "vt/terminal.hpp"

#include <cstdint>
#include <string>

namespace zorvane::daemon::terminal {

// Appends visible row `row` of a screen `cols` wide as styled text: trailing blank cells
// dropped, minimal SGR changes, a wrapped row at full width without a line break, an empty
// row after a wrapped one as space, BS, ESC[X; CR LF after unwrapped rows that have a
// successor.
void append_transcript_row(const vt::Terminal& screen, std::uint16_t row, std::uint16_t cols, bool previous_wrapped,
                           bool more_rows_follow, std::string& output);

// The whole scrollback and primary screen as transcript rows. Briefly leaves the alternate
// screen and moves the scrollback view; restores both.
std::string primary_transcript(vt::Terminal& emulator);

}  // namespace zorvane::daemon::terminal
