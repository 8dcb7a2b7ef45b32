#pragma once

#include "daemon/terminal/output_history.hpp"
#include "daemon/terminal/screen_handoff.hpp"
#include "vt/terminal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon::terminal {

struct AttachmentSnapshot {
  std::vector<OutputChunk> replay;  // empty when reset
  std::string transcript;           // empty unless reset
  std::string screen;               // the screens fitted to the client's size
  std::uint64_t last_sequence = 0;
  bool reset = false;
};

// The snapshot for a client of rows x cols that already holds output up to `after`.
// The caller holds the emulator lock and, inside it, the history lock.
AttachmentSnapshot attachment_snapshot(vt::Terminal& emulator, const OutputHistory& history, std::uint16_t rows,
                                       std::uint16_t cols, std::optional<std::uint64_t> after);

// The terminal's screens redrawn at rows x cols, as one byte string. Caller holds the lock.
std::string viewport_snapshot(vt::Terminal& emulator, std::uint16_t rows, std::uint16_t cols);

// What a client of rows x cols should show: the terminal's screens redrawn at that size.
// Taken under the emulator lock.
TerminalScreenHandoff viewport_target(vt::Terminal& emulator, std::uint16_t rows, std::uint16_t cols);

// True when the client viewport (rows x cols) already shows the terminal's screen at the
// terminal's own size. correct_viewport would then find nothing to correct, so the redraws of
// viewport_target can be skipped (the echo of every keystroke). Taken under the emulator lock.
bool viewport_shows(const vt::Terminal& emulator, const vt::Terminal& client_viewport, std::uint16_t rows,
                    std::uint16_t cols);

// The bytes that bring the client viewport (an emulator without scrollback holding what the
// client shows) to `target`; they are also fed to the viewport. Empty when up to date.
// Needs no terminal lock.
std::string correct_viewport(const TerminalScreenHandoff& target, vt::Terminal& client_viewport, std::uint16_t rows,
                             std::uint16_t cols);

}  // namespace zorvane::daemon::terminal
