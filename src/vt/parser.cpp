// The byte-level parser of the emulator: UTF-8 decoding and the escape-sequence state
// machine. Its state lives in the Terminal, so input may be split anywhere.
#include "vt/terminal.hpp"

namespace zorvane::vt {

namespace {
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr int kMaxParameterValue = 65535;
}  // namespace

// In Ground state with no partial UTF-8 sequence, a run of printable ASCII (0x20 to 0x7E) goes to
// print_ascii_run in one call; every other byte goes through feed_byte on its own. All parser
// state lives in members, so a sequence split across two calls resumes where it stopped.
void Terminal::feed(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // The run is taken only when no UTF-8 sequence is pending, because an ASCII byte after a lead
    // byte must reach the decoder, which then reports the sequence as invalid.
    if (state_ == State::Ground && !utf8_.pending()) {
      std::size_t run = i;
      while (run < size && data[run] >= 0x20 && data[run] < 0x7F) ++run;
      if (run > i) {
        print_ascii_run(data + i, run - i);
        i = run;
        continue;
      }
    }
    feed_byte(data[i++]);
  }
}

// Saves all parser state, parses the bytes from a fresh Ground state and then restores it, so
// these bytes cannot end or corrupt a sequence that the regular stream left half read.
void Terminal::feed_out_of_band(std::string_view bytes) {
  const State state = state_;
  const utf8::StreamDecoder utf8 = utf8_;
  const Csi csi = csi_;
  const bool digit_seen = csi_digit_seen_;
  const char intermediate = escape_intermediate_;
  // The OSC buffer and the callbacks are moved out rather than copied, and moved back at the end.
  std::string osc = std::move(osc_);
  std::shared_ptr<Callbacks> callbacks = std::move(callbacks_);
  const char32_t last_printed = last_printed_;

  state_ = State::Ground;
  utf8_.reset();
  osc_.clear();
  // callbacks_ stays empty while these bytes are parsed.
  callbacks_ = nullptr;
  feed(bytes);

  state_ = state;
  utf8_ = utf8;
  csi_ = csi;
  csi_digit_seen_ = digit_seen;
  escape_intermediate_ = intermediate;
  osc_ = std::move(osc);
  callbacks_ = std::move(callbacks);
  last_printed_ = last_printed;
}

// Requires length of at least 1, since the last byte is read at the end; feed only calls it with a
// non-empty run.
void Terminal::print_ascii_run(const std::uint8_t* data, std::size_t length) {
  // Fast path for the common case: ASCII into narrow cells in replace mode. Printing changes
  // neither the modes nor the charsets, so they are checked once for the whole run.
  if (modes_.insert || active_charset() != Charset::Ascii) {
    for (std::size_t i = 0; i < length; ++i) print(data[i]);
    return;
  }
  Grid& g = grid();
  Cursor& cur = g.cursor;
  // Worked example with 80 columns, the cursor at column 78 and input "abc": 'a' lands in 78 and
  // 'b' in 79, which sets pending_wrap and stops the inner loop. The outer loop then hands 'c' to
  // print, which wraps first. With autowrap off, pending_wrap stays false and the remaining bytes
  // keep overwriting column 79.
  const std::size_t last_col = cols_ - 1u;
  std::size_t i = 0;
  while (i < length) {
    // print does the wrap, which may move to another row or scroll, so the row pointer is fetched
    // again on the next pass.
    if (cur.pending_wrap) {
      print(data[i++]);  // wraps to the next line first
      continue;
    }
    // Fill the cursor's row up to its last column.
    Cell* cells = g.line(cur.row).cells.data();
    // A blank cell in the cursor's pen with code 0. A space keeps code 0, so it is stored like an
    // erased cell; any other byte becomes the code, e.g. 'A' ORs in 0x41.
    const Cell blank = Cell::make(0, cur.pen);
    std::size_t col = cur.col;
    bool wide_cell = false;
    while (i < length) {
      Cell& cell = cells[col];
      // Wide and continuation cells are left to print, which knows how to break up the wide
      // character around the overwritten half.
      if ((cell.word & (Cell::kWide | Cell::kContinuation)) != 0) {
        wide_cell = true;
        break;
      }
      const std::uint8_t byte = data[i++];
      cell = blank;
      if (byte != ' ') cell.word |= byte;
      if (col == last_col) {
        cur.pending_wrap = modes_.autowrap;
        break;
      }
      ++col;
    }
    cur.col = static_cast<std::uint16_t>(col);
    if (wide_cell) print(data[i++]);  // overwrites half of a wide character
  }
  // Records only the final byte of the run, just as printing the bytes one by one would.
  last_printed_ = data[length - 1];
}

// A UTF-8 sequence cut off by ESC is flushed as one replacement character before the escape
// begins.
void Terminal::begin_escape() {
  if (utf8_.pending()) {
    utf8_.reset();
    print(utf8::kReplacement);
  }
  state_ = State::Escape;
  escape_intermediate_ = 0;
}

void Terminal::feed_byte(std::uint8_t byte) {
  switch (state_) {
    case State::Ground: {
      // While a sequence is pending, every byte goes to the decoder, ASCII and controls included.
      if (utf8_.pending() || byte >= 0x80) {
        char32_t code_point = 0;
        switch (utf8_.feed(byte, code_point)) {
          case utf8::StreamDecoder::Result::Pending:
            return;
          case utf8::StreamDecoder::Result::Done:
            // Decoded U+0080 to U+009F are dropped: neither printed nor executed as controls.
            if (code_point >= 0x80 && code_point < 0xA0) return;  // C1 controls are not printed
            print(code_point);
            return;
          case utf8::StreamDecoder::Result::Invalid:
            print(utf8::kReplacement);
            return;
          // The byte broke the previous sequence: a replacement character stands for that
          // sequence, and the byte is then parsed again as the start of its own.
          case utf8::StreamDecoder::Result::InvalidRetry:
            print(utf8::kReplacement);
            feed_byte(byte);
            return;
        }
        return;
      }
      if (byte == kEsc) {
        begin_escape();
      } else if (byte < 0x20) {
        execute(byte);
      } else if (byte != 0x7F) {
        print(byte);
      }
      return;
    }
    case State::Escape:
    case State::EscapeIntermediate: {
      // CAN and SUB abort the sequence without dispatching it.
      if (byte == kCan || byte == kSub) {
        state_ = State::Ground;
      } else if (byte == kEsc) {
        begin_escape();
      } else if (byte < 0x20) {
        execute(byte);
      } else if (byte <= 0x2F) {
        escape_intermediate_ = static_cast<char>(byte);
        state_ = State::EscapeIntermediate;
      } else if (state_ == State::Escape && byte == '[') {
        csi_.clear();
        csi_digit_seen_ = false;
        state_ = State::Csi;
      } else if (state_ == State::Escape && byte == ']') {
        osc_.clear();
        state_ = State::Osc;
      } else if (state_ == State::Escape && (byte == 'P' || byte == 'X' || byte == '^' || byte == '_')) {
        state_ = State::String;
      } else if (byte <= 0x7E) {
        state_ = State::Ground;
        esc_dispatch(escape_intermediate_, static_cast<char>(byte));
      } else {
        state_ = State::Ground;
      }
      return;
    }
    case State::Csi:
    case State::CsiIgnore:
      csi_byte(byte);
      return;
    case State::Osc:
      // BEL ends an OSC string just as ST (ESC \) does.
      if (byte == 0x07) {
        state_ = State::Ground;
        osc_dispatch();
      } else if (byte == kEsc) {
        state_ = State::OscEscape;
      } else if (byte == kCan || byte == kSub) {
        state_ = State::Ground;
      } else if (osc_.size() < kMaxOscBytes) {
        // Other controls stay in the string: a title may carry tabs or line breaks, which
        // the title's reader turns into spaces.
        osc_.push_back(static_cast<char>(byte));
      }
      return;
    case State::OscEscape:
      if (byte == '\\') {
        state_ = State::Ground;
        osc_dispatch();
      } else {
        // An unterminated string is dropped; the escape starts a new sequence.
        begin_escape();
        // The byte after ESC is parsed again in Escape state, so ESC ] title ESC [ starts a CSI
        // straight away.
        feed_byte(byte);
      }
      return;
    case State::String:
      if (byte == kEsc) {
        state_ = State::StringEscape;
      } else if (byte == kCan || byte == kSub) {
        state_ = State::Ground;
      }
      return;
    case State::StringEscape:
      if (byte == '\\') {
        state_ = State::Ground;
      } else {
        begin_escape();
        feed_byte(byte);
      }
      return;
  }
}

// Collects parameters, a private marker, intermediates and the final byte into csi_, then
// dispatches. A malformed sequence switches to CsiIgnore, which swallows bytes up to its final
// byte.
void Terminal::csi_byte(std::uint8_t byte) {
  if (byte == kCan || byte == kSub) {
    state_ = State::Ground;
    return;
  }
  if (byte == kEsc) {
    begin_escape();
    return;
  }
  if (byte < 0x20) {
    execute(byte);
    return;
  }
  // CsiIgnore ends at a final byte (0x40 to 0x7E) without dispatch.
  if (state_ == State::CsiIgnore) {
    if (byte >= 0x40 && byte <= 0x7E) state_ = State::Ground;
    return;
  }
  Csi& csi = csi_;
  // The range covers the digits, ':' and ';'. A parameter byte after an intermediate makes the
  // whole sequence ignored.
  if (byte >= '0' && byte <= ';') {
    if (csi.intermediate != 0) {
      state_ = State::CsiIgnore;
      return;
    }
    // The first parameter byte creates parameter 0 as absent, so a leading ';' yields two absent
    // parameters.
    if (csi.count == 0) {
      csi.count = 1;
      csi.parameters[0] = Csi::kAbsent;
    }
    if (byte <= '9') {
      int& value = csi.parameters[csi.count - 1];
      const int digit = byte - '0';
      // Digits accumulate and are clamped at 65535. For "12", absent becomes 1 and then 12; for
      // "99999", 9999 then 65535.
      value = value == Csi::kAbsent ? digit : std::min(value * 10 + digit, kMaxParameterValue);
    } else if (csi.count < Csi::kMaxParameters) {
      if (byte == ':') csi.sub_parameters |= 1u << csi.count;
      csi.parameters[csi.count++] = Csi::kAbsent;
    }
    return;
  }
  // A private marker ('<' to '?') is accepted only before any parameter, marker or intermediate;
  // otherwise the sequence is ignored.
  if (byte >= '<' && byte <= '?') {
    if (csi.count == 0 && csi.marker == 0 && csi.intermediate == 0) {
      csi.marker = static_cast<char>(byte);
    } else {
      state_ = State::CsiIgnore;
    }
    return;
  }
  // As in ESC sequences, only the last intermediate is kept.
  if (byte >= 0x20 && byte <= 0x2F) {
    csi.intermediate = static_cast<char>(byte);
    return;
  }
  // The state is Ground before csi_dispatch runs.
  if (byte >= 0x40 && byte <= 0x7E) {
    csi.final = static_cast<char>(byte);
    state_ = State::Ground;
    csi_dispatch();
  }
  // DEL and bytes of 0x80 and more inside a sequence are ignored.
}

}  // namespace zorvane::vt
