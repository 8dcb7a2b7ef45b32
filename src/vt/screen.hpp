#pragma once

#include "vt/cell.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::vt {

enum class MouseMode : std::uint8_t {
  None,
  PressRelease,  // 1000
  ButtonMotion,  // 1002
  AnyMotion,     // 1003
};

enum class MouseEncoding : std::uint8_t { Default, Sgr /* 1006 */ };

enum class Charset : std::uint8_t { Ascii, DecGraphics };

// Modes shared by both screens of an emulator.
struct Modes {
  bool origin = false;              // DECOM (6)
  bool autowrap = true;             // DECAWM (7)
  bool insert = false;              // IRM (4)
  bool cursor_visible = true;       // DECTCEM (25)
  bool application_cursor = false;  // DECCKM (1)
  bool application_keypad = false;  // DECKPAM / DECKPNM
  bool bracketed_paste = false;     // 2004
  MouseMode mouse = MouseMode::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  Charset g0 = Charset::Ascii;
  Charset g1 = Charset::Ascii;
  bool shift_out = false;  // G1 invoked by SO

  friend bool operator==(const Modes&, const Modes&) = default;
};

struct Cursor {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  // The last column was just written; the next printed character wraps first.
  bool pending_wrap = false;
  Style pen;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// What DECSC keeps; the default value is what DECRC restores when nothing was saved.
struct SavedCursor {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  Style pen;
  bool origin = false;

  friend bool operator==(const SavedCursor&, const SavedCursor&) = default;
};

// A copy of the visible state of one emulator screen: what the renderers work from.
// Every row holds exactly `cols` cells; cluster cells index `clusters`, numbered in the
// order they appear so that equal screens compare equal.
struct Screen {
  std::uint16_t rows = 1;
  std::uint16_t cols = 1;
  std::vector<Row> lines;
  std::vector<std::string> clusters;
  Cursor cursor;
  SavedCursor saved;
  std::uint16_t top = 0;  // scroll region, inclusive
  std::uint16_t bottom = 0;
  std::vector<bool> tab_stops;
  Modes modes;
  bool alternate = false;

  // Appends the cell's text (nothing for a blank cell).
  void append_text(std::string& out, const Cell& cell) const;
  bool full_region() const { return top == 0 && bottom + 1 == rows; }

  friend bool operator==(const Screen&, const Screen&) = default;
};

std::vector<bool> default_tab_stops(std::size_t cols);

// Appends a cell's text; cluster cells index `clusters`. Nothing for a blank cell.
void append_cell_text(std::string& out, const Cell& cell, const std::vector<std::string>& clusters);

}  // namespace zorvane::vt
