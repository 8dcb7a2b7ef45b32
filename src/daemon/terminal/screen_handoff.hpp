#pragma once

#include "vt/terminal.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::daemon::terminal {

// Both screens of an emulator as formatted states; `alternate` only when it was the active
// screen at capture time.
struct TerminalScreenHandoff {
  std::string primary;
  std::optional<std::string> alternate;

  // One byte string that redraws both screens: leave the alternate screen, the primary,
  // then (when present) enter the alternate screen and redraw it.
  std::string formatted() const;

  friend bool operator==(const TerminalScreenHandoff&, const TerminalScreenHandoff&) = default;
};

// Captures both screens; the emulator is left showing what it showed.
TerminalScreenHandoff capture_screen(vt::Terminal& emulator);

// Redraws each screen in a new emulator of rows x cols (0 raised to 1) without scrollback.
TerminalScreenHandoff resize_handoff_screen(const TerminalScreenHandoff& screen, std::uint16_t rows,
                                            std::uint16_t cols);

namespace screen_state_diff {
// Bytes that turn the screen drawn by `old_bytes` into the one drawn by `new_bytes`, both
// fed to fresh emulators of rows x cols; empty when the byte strings are equal.
std::string diff(std::string_view new_bytes, std::string_view old_bytes, std::uint16_t rows, std::uint16_t cols);
}  // namespace screen_state_diff

}  // namespace zorvane::daemon::terminal
