#pragma once

#include "terminal_cli/terminal_view.hpp"
#include "vt/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorvane::terminal_cli::test {

// A view with a reference emulator fed the same bytes, and a receiver standing in for the
// user's terminal that gets every redraw: the receiver must show what the reference shows.
struct ViewMirror {
  ViewMirror(std::uint16_t rows, std::uint16_t cols)
      : view(rows, cols), reference(rows, cols, TerminalView::kScrollbackLines), receiver(rows, cols) {}

  void feed(std::string_view bytes) {
    view.process(bytes);
    reference.feed(bytes);
  }
  // One redraw, fed to the receiver; returns its bytes.
  std::string draw(bool full = false) {
    std::string bytes = view.render_bytes(full);
    receiver.feed(bytes);
    return bytes;
  }

  TerminalView view;
  vt::Terminal reference;
  vt::Terminal receiver;
};

// The receiver shows the expected screen: cells, cursor position and visibility.
inline void expect_same_picture(const vt::Terminal& shown, const vt::Screen& expected) {
  const vt::Screen actual = shown.screen();
  EXPECT_EQ(actual.lines, expected.lines);
  EXPECT_EQ(actual.clusters, expected.clusters);
  EXPECT_EQ(actual.cursor.row, expected.cursor.row);
  EXPECT_EQ(actual.cursor.col, expected.cursor.col);
  EXPECT_EQ(actual.modes.cursor_visible, expected.modes.cursor_visible);
}

}  // namespace zorvane::terminal_cli::test
