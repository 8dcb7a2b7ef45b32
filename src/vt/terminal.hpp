#pragma once

#include "utf8/stream_decoder.hpp"
#include "vt/cell.hpp"
#include "vt/grid.hpp"
#include "vt/screen.hpp"
#include "vt/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvane::vt {

class Terminal;

// A CSI sequence as parsed: private marker (one of < = > ? or 0), the last intermediate
// byte (0x20-0x2F, or 0), the parameters and the final byte.
struct Csi {
  static constexpr int kAbsent = -1;
  static constexpr std::size_t kMaxParameters = 32;

  char marker = 0;
  char intermediate = 0;
  char final = 0;
  std::array<int, kMaxParameters> parameters{};
  std::size_t count = 0;
  // Bit i set: parameter i followed a ':' (a sub-parameter).
  std::uint32_t sub_parameters = 0;

  // Parameter i, or `fallback` when absent.
  int parameter(std::size_t i, int fallback) const {
    return i < count && parameters[i] != kAbsent ? parameters[i] : fallback;
  }
  // Parameter i with 0 and absence both meaning `fallback` (cursor movement counts).
  int count_parameter(std::size_t i, int fallback) const {
    const int value = parameter(i, fallback);
    return value == 0 ? fallback : value;
  }
  bool is_sub_parameter(std::size_t i) const { return i < 32 && (sub_parameters >> i & 1u) != 0; }
  // Back to the empty sequence. Parameters are only ever written at or below `count`, so
  // clearing those keeps the whole array zeroed without rewriting all of it per sequence.
  void clear() {
    std::fill_n(parameters.begin(), count, 0);
    count = 0;
    sub_parameters = 0;
    marker = 0;
    intermediate = 0;
    final = 0;
  }
};

// Event sink of an emulator; every method is called while bytes are being fed.
class Callbacks {
 public:
  virtual ~Callbacks() = default;
  // A CSI sequence the emulator does not handle itself (device attributes, status reports...).
  virtual void unhandled_csi(const Terminal& terminal, const Csi& csi);
  // OSC 0 or OSC 2: the raw title bytes.
  virtual void title_changed(std::string_view title);
  virtual void bell();
};

// A VT100/xterm screen emulator: primary screen with scrollback, alternate screen, and the
// parser state kept across feeds, so a sequence or character may be split between calls.
class Terminal {
 public:
  static constexpr std::size_t kMaxOscBytes = 65536;
  // Sizes are capped so that a bogus window size cannot make the grid exhaust memory.
  static constexpr std::uint16_t kMaxRows = 1000;
  static constexpr std::uint16_t kMaxCols = 1000;

  Terminal(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_lines = 0);

  void set_callbacks(std::shared_ptr<Callbacks> callbacks) { callbacks_ = std::move(callbacks); }
  const std::shared_ptr<Callbacks>& callbacks() const { return callbacks_; }

  void feed(std::string_view bytes);
  // Feeds complete sequences of our own (redraws, screen switches) without disturbing a
  // sequence or character that the program's output left half-parsed, and without callbacks.
  void feed_out_of_band(std::string_view bytes);
  // Rows and columns below 1 are raised to 1, above the maximum lowered to it.
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  bool alternate_screen() const { return alternate_active_; }
  // Cursor of the active screen, counted from 0.
  std::uint16_t cursor_row() const { return grid().cursor.row; }
  std::uint16_t cursor_col() const { return grid().cursor.col; }
  bool cursor_visible() const { return modes_.cursor_visible; }
  const Modes& modes() const { return modes_; }
  // The last title set with OSC 0 or 2 (raw bytes).
  const std::string& title() const { return title_; }

  // Scrollback view of the active screen: how many lines back the visible window starts.
  void set_scroll_offset(std::size_t offset) { grid().set_view_offset(offset); }
  std::size_t scroll_offset() const { return grid().view_offset(); }
  std::size_t scrollback_lines() const { return grid().scrollback_size(); }

  // Visible rows and cells, honouring the scroll offset. `cell` gives nullptr outside the
  // screen.
  bool row_wrapped(std::uint16_t row) const;
  const Cell* cell(std::uint16_t row, std::uint16_t col) const;
  std::string cell_text(const Cell& cell) const;
  void append_cell_text(std::string& out, const Cell& cell) const;

  // A copy of the visible window of the active screen with the whole emulator state.
  Screen screen() const;
  // screen() == other.screen(), mostly without making either copy.
  bool same_screen(const Terminal& other) const;

  // Renderings (see render.hpp): bytes that redraw this screen in an emulator of the same
  // size; bytes that turn `previous` into this screen; the input modes; the cursor.
  std::string formatted_state() const;
  std::string state_diff(const Screen& previous) const;
  std::string input_modes() const;
  std::string cursor_state() const;

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    Csi,
    CsiIgnore,
    Osc,
    OscEscape,
    String,
    StringEscape,
  };

  Grid& grid() { return alternate_active_ ? alternate_ : primary_; }
  const Grid& grid() const { return alternate_active_ ? alternate_ : primary_; }

  // Parser.
  void feed_byte(std::uint8_t byte);
  void print_ascii_run(const std::uint8_t* data, std::size_t length);
  void begin_escape();
  void csi_byte(std::uint8_t byte);
  void esc_dispatch(char intermediate, char final);
  void csi_dispatch();
  void osc_dispatch();

  // Actions.
  void print(char32_t code_point);
  void combine(char32_t code_point);
  void execute(std::uint8_t control);
  void line_feed();
  bool index();
  void reverse_index();
  void wrap_to_next_line();
  void carriage_return();
  void tab_forward(int count);
  void tab_backward(int count);
  void move_to(int row, int col);
  void move_to_origin_relative(int row, int col);
  void cursor_up(int n);
  void cursor_down(int n);
  void erase_in_display(int mode);
  void erase_in_line(int mode);
  void insert_cells(int n);
  void delete_cells(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void set_scroll_region(int top, int bottom);
  void select_graphic_rendition();
  void set_mode(bool dec, bool on);
  void save_cursor();
  void restore_cursor();
  void enter_alternate(bool clear, bool save);
  void leave_alternate(bool clear, bool restore);
  void soft_reset();
  void full_reset();
  void screen_alignment_test();

  std::uint32_t cluster_code(const std::string& text);
  Charset active_charset() const { return modes_.shift_out ? modes_.g1 : modes_.g0; }

  std::uint16_t rows_;
  std::uint16_t cols_;
  Grid primary_;
  Grid alternate_;
  bool alternate_active_ = false;
  Modes modes_;
  std::vector<bool> tab_stops_;
  std::string title_;
  std::shared_ptr<Callbacks> callbacks_;
  char32_t last_printed_ = 0;

  // Grapheme clusters (a base character with combining marks), shared by both screens.
  std::vector<std::string> clusters_;
  std::unordered_map<std::string, std::uint32_t> cluster_index_;

  State state_ = State::Ground;
  utf8::StreamDecoder utf8_;
  Csi csi_;
  bool csi_digit_seen_ = false;
  char escape_intermediate_ = 0;
  std::string osc_;
};

}  // namespace zorvane::vt
