/*
 * Turns raw window-title bytes into the title the daemon reports, and answers the few terminal
 * queries a program may send. The emulator calls unhandled_csi and title_changed while it parses
 * output. Replies are queued in order, and only the latest title change is kept. take_replies and
 * take_title_change hand these over and reset them, so each reply and title change is delivered
 * once.
 */
#include "daemon/terminal/host_terminal_callbacks.hpp"

#include "utf8/stream_decoder.hpp"

#include <unicode/uchar.h>

#include <utility>

namespace zorvane::daemon::terminal {

std::u32string sanitize_terminal_title(std::string_view raw) {
  std::u32string title = utf8::decode_stream_lossy(raw);
  for (char32_t& c : title) {
    // Control characters become spaces, not nothing, so the white-space pass below treats them as
    // gaps between words.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  return title;
}

std::optional<std::string> normalize_terminal_title(std::string_view raw) {
  const std::u32string title = sanitize_terminal_title(raw);
  std::string out;
  std::size_t characters = 0;
  bool gap = false;
  for (const char32_t c : title) {
    // Runs of white space collapse to one space. A gap is only noted after some text, so leading
    // space vanishes. It is only written before the next visible character, so trailing space
    // vanishes.
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      gap = characters > 0;
      continue;
    }
    if (gap) {
      // The inserted space counts toward the 160-character limit, just like a visible character.
      if (characters == kMaxTitleCharacters) break;
      out.push_back(' ');
      ++characters;
      gap = false;
    }
    if (characters == kMaxTitleCharacters) break;
    utf8::append(out, c);
    ++characters;
  }
  // A title made only of spaces or control characters ends up empty and is reported as cleared.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> terminal_query_reply(const vt::Terminal& terminal, const vt::Csi& csi) {
  // Queries that carry an intermediate byte are never answered.
  if (csi.intermediate != 0) return std::nullopt;
  const int first = csi.parameter(0, vt::Csi::kAbsent);
  const auto position = [&](std::string_view prefix) {
    std::string reply(prefix);
    reply += std::to_string(terminal.cursor_row() + 1);
    reply.push_back(';');
    reply += std::to_string(terminal.cursor_col() + 1);
    reply.push_back('R');
    return reply;
  };
  // Device attributes (CSI c or CSI 0 c) get a fixed reply in the primary form and in the '>'
  // secondary form; any other marker gets no reply.
  if (csi.final == 'c' && (first == vt::Csi::kAbsent || first == 0)) {
    if (csi.marker == 0) return std::string("\x1b[?62;22c");
    if (csi.marker == '>') return std::string("\x1b[>0;0;0c");
    return std::nullopt;
  }
  // Status report: 5 asks for status and 6 for the cursor position, given 1-based. For example, a
  // cursor at row 0, column 4 gives ESC[1;5R, or ESC[?1;5R for the '?' form.
  if (csi.final == 'n') {
    if (csi.marker == 0 && first == 5) return std::string("\x1b[0n");
    if (csi.marker == 0 && first == 6) return position("\x1b[");
    if (csi.marker == '?' && first == 6) return position("\x1b[?");
  }
  return std::nullopt;
}

void HostTerminalCallbacks::unhandled_csi(const vt::Terminal& terminal, const vt::Csi& csi) {
  if (auto reply = terminal_query_reply(terminal, csi)) replies_.push_back(std::move(*reply));
}

// Each change overwrites one not yet taken, so only the last title since the previous take is
// reported.
void HostTerminalCallbacks::title_changed(std::string_view title) { pending_title_ = normalize_terminal_title(title); }

std::vector<std::string> HostTerminalCallbacks::take_replies() { return std::exchange(replies_, {}); }

HostTerminalCallbacks::TitleChange HostTerminalCallbacks::take_title_change() {
  // Resets to no change, so the same title change is never taken twice.
  return std::exchange(pending_title_, std::nullopt);
}

}  // namespace zorvane::daemon::terminal
