/*
 * Implements TerminalView's drawing: bytes from the daemon feed the emulator, and compose builds
 * one synchronized update from the emulator's screen. That update is either a full redraw or a
 * difference from the screen kept from the last drawing. Queued bell and clipboard bytes follow
 * the screen. After them come either the scroll-mode overlay and copy cursor, or the remote
 * program's input modes and cursor. The two render entry points differ only in whether they write
 * the bytes to a descriptor before adopting the drawn screen.
 */
#include "terminal_cli/terminal_view.hpp"

#include "terminal_cli/local_terminal.hpp"
#include "vt/render.hpp"

#include <algorithm>

namespace zorvane::terminal_cli {

namespace {

// Synchronized-update mode 2026 lets the user's terminal show the redraw at once instead of part
// way through.
constexpr std::string_view kBeginUpdate = "\x1b[?2026h";
constexpr std::string_view kEndUpdate = "\x1b[?2026l";
constexpr std::string_view kClearHome = "\x1b[2J\x1b[H";
// While scrolling, keys and the mouse belong to the view, not the remote program.
constexpr std::string_view kScrollModeInputs = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l";

}  // namespace

void TerminalView::append_position(std::string& out, std::uint32_t row, std::uint32_t col) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

// rows_ and cols_ are read back from the emulator after it applies the minimum of 1.
TerminalView::TerminalView(std::uint16_t rows, std::uint16_t cols)
    : callbacks_(std::make_shared<ViewCallbacks>()),
      emulator_(std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1), kScrollbackLines),
      rows_(emulator_.rows()),
      cols_(emulator_.cols()) {
  emulator_.set_callbacks(callbacks_);
}

void TerminalView::process(std::string_view payload) { emulator_.feed(payload); }

void TerminalView::resize(std::uint16_t rows, std::uint16_t cols) {
  emulator_.resize(std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1));
  rows_ = emulator_.rows();
  cols_ = emulator_.cols();
  last_rendered_.reset();
}

TerminalView::Drawing TerminalView::compose(bool full) {
  Drawing drawing;
  std::string& out = drawing.bytes;
  out += kBeginUpdate;
  // Taken before drawing, so each queued sequence is written exactly once.
  const std::vector<std::string> pending = std::exchange(callbacks_->pending_output, {});
  // One copy of the screen per drawing: the difference is taken from the copy it keeps.
  vt::Screen screen = emulator_.screen();
  if (full || !last_rendered_) {
    out += kClearHome;
    out += vt::render_formatted_state(screen);
  } else {
    out += vt::render_state_diff(*last_rendered_, screen);
  }
  for (const std::string& bytes : pending) out += bytes;
  bool overlay = false;
  if (scroll_mode_) {
    out += kScrollModeInputs;
    overlay = render_copy_overlay(out);
    if (copy_cursor_) {
      if (auto position = visible_copy_position(copy_cursor_->line, copy_cursor_->col)) {
        append_position(out, position->first, position->second);
        out += "\x1b[?25h";
      }
    }
  } else {
    out += emulator_.input_modes();
    out += emulator_.cursor_state();
  }
  out += kEndUpdate;
  // Reverse-video selection cells (and the pen reset after them) are not part of the emulator's
  // screen, so a difference against it would leave them behind: redraw in full next time.
  if (!overlay) drawing.shown = std::move(screen);
  return drawing;
}

std::string TerminalView::render_bytes(bool full) {
  Drawing drawing = compose(full);
  last_rendered_ = std::move(drawing.shown);
  return std::move(drawing.bytes);
}

void TerminalView::render(int fd, bool full) {
  Drawing drawing = compose(full);
  write_output(fd, drawing.bytes);
  last_rendered_ = std::move(drawing.shown);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> TerminalView::visible_copy_position(std::uint64_t line,
                                                                                           std::uint16_t col) const {
  const std::uint64_t offset = emulator_.scroll_offset();
  if (line < offset || line >= offset + rows_) return std::nullopt;
  const auto row = static_cast<std::uint16_t>(rows_ - 1 - (line - offset));
  return std::pair{row, std::min<std::uint16_t>(col, static_cast<std::uint16_t>(cols_ - 1))};
}

}  // namespace zorvane::terminal_cli
