#pragma once

#include "vt/screen.hpp"

#include <cstdint>
#include <string>

namespace zorvane::vt {

// Bytes that, written to a terminal or fed to an emulator of the same size, redraw the
// screen: attributes, wrapped rows, cursor position and visibility, saved cursor, scroll
// region, tab stops, modes and the current pen. Rows follow each other with CR LF and the
// cursor is placed relative to the last row drawn, so a smaller receiver keeps the rows
// near the cursor and a larger one shows the screen at its top.
std::string render_formatted_state(const Screen& screen);

// Bytes that turn a terminal showing `from` into one showing `to` (same size; otherwise the
// formatted state of `to`). Only rows that differ are redrawn. Empty when equal.
std::string render_state_diff(const Screen& from, const Screen& to);

// Cursor-key mode, keypad mode, bracketed paste, mouse mode and encoding, each set
// explicitly on or off.
std::string render_input_modes(const Modes& modes);

// Cursor position (counted from 0) and visibility.
std::string render_cursor_state(std::uint16_t row, std::uint16_t col, bool visible);

}  // namespace zorvane::vt
