#pragma once

#include "vt/terminal.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::terminal_cli {

// A place in the scrollback-extended screen: `line` counts upwards from the bottom row of the
// live screen (0), so it stays put while the window scrolls.
struct CopyPosition {
  std::uint64_t line = 0;
  std::uint16_t col = 0;
  friend bool operator==(const CopyPosition&, const CopyPosition&) = default;
};

// What the emulator reports that must reach the user's terminal: only the bell. The view adds
// its clipboard sequences here too. Titles, clipboard requests and queries of the remote
// program are absorbed.
class ViewCallbacks : public vt::Callbacks {
 public:
  void bell() override { pending_output.emplace_back("\a"); }
  std::vector<std::string> pending_output;
};

// The attach client's model of the attached terminal, and all its drawing: every byte the
// daemon streams goes into a local emulator, and the user's terminal is redrawn from it, in full
// or as the difference from the last drawing, inside one synchronized update. Scroll mode moves
// a cursor through the scrollback, selects and copies with OSC 52.
class TerminalView {
 public:
  static constexpr std::size_t kScrollbackLines = 10000;

  // Each side raised to at least 1.
  TerminalView(std::uint16_t rows, std::uint16_t cols);

  // A terminal bytes or terminal screen payload. Draws nothing.
  void process(std::string_view payload);

  // The bytes of one redraw; the view then takes them as drawn.
  std::string render_bytes(bool full);
  // Draws on `fd`. Throws util::IoError; the view then keeps what it last drew successfully.
  void render(int fd, bool full);

  // Each side raised to at least 1; the next redraw is full.
  void resize(std::uint16_t rows, std::uint16_t cols);

  void enter_scroll_mode();
  void leave_copy_mode();
  // Scroll-mode keys. Returns the bytes after an Esc or q that left scroll mode, for the caller
  // to handle as ordinary input; empty otherwise.
  std::string handle_scroll_input(std::string_view input);
  // Positive moves up, towards older lines.
  void move_copy_vertical(std::int64_t delta);
  // Screen row and column showing the position, or nothing when it is scrolled out of view.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> visible_copy_position(std::uint64_t line,
                                                                               std::uint16_t col) const;
  // Appends the reverse-video selection; true when anything was drawn.
  bool render_copy_overlay(std::string& out) const;

  bool scroll_mode() const { return scroll_mode_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  const std::optional<CopyPosition>& copy_cursor() const { return copy_cursor_; }
  const std::optional<CopyPosition>& selection_anchor() const { return selection_anchor_; }
  const vt::Terminal& emulator() const { return emulator_; }

 private:
  struct Drawing {
    std::string bytes;
    // The screen the drawing leaves on the user's terminal, when a difference may follow it.
    std::optional<vt::Screen> shown;
  };
  Drawing compose(bool full);

  std::size_t max_scroll_offset();
  std::uint64_t highest_line();
  void keep_cursor_in_view();
  void move_copy_horizontal(int delta);
  void copy_selection();
  // Start (the older, upper end) and end of the selection; both present.
  std::pair<CopyPosition, CopyPosition> ordered_selection() const;
  std::string line_text(std::uint16_t row, std::uint16_t first, std::uint16_t last) const;
  // ESC[{row+1};{col+1}H
  static void append_position(std::string& out, std::uint32_t row, std::uint32_t col);

  std::shared_ptr<ViewCallbacks> callbacks_;
  vt::Terminal emulator_;
  std::optional<CopyPosition> copy_cursor_;
  std::optional<CopyPosition> selection_anchor_;
  std::optional<vt::Screen> last_rendered_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  bool scroll_mode_ = false;
};

}  // namespace zorvane::terminal_cli
