#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::terminal_cli {

// The byte that starts a key sequence or a paste marker.
inline constexpr char kEscape = '\x1b';

// What the keyboard filter asks for beyond forwarding its output.
enum class PrefixAction : std::uint8_t { Forward, Detach, Scroll };

// The keyboard filter of one attachment: Ctrl+B starts a prefix command (Ctrl+B again sends
// one Ctrl+B, d or D detaches, [ enters scroll mode, anything else is sent after the Ctrl+B),
// and a bracketed paste (ESC[200~ ... ESC[201~) passes untouched. An ESC is held back while
// it may begin the paste start marker; the caller flushes it after a short delay.
class PrefixState {
 public:
  struct Filtered {
    std::string forward;
    PrefixAction action = PrefixAction::Forward;
  };

  static constexpr std::string_view kPasteStart = "\x1b[200~";
  static constexpr std::string_view kPasteEnd = "\x1b[201~";

  // One chunk of keyboard input. On Detach or Scroll the bytes after the command in this chunk
  // are dropped.
  Filtered filter(std::string_view input);
  // Releases held-back bytes that turned out not to start a paste.
  std::string flush_paste_probe();
  // One byte outside a paste, through the prefix handling, appended to `out`.
  PrefixAction filter_plain_byte(char byte, std::string& out);

  bool probe_pending() const { return !probe_.empty(); }
  bool prefix_pending() const { return prefix_pending_; }
  bool in_paste() const { return in_paste_; }

 private:
  std::string probe_;
  std::size_t paste_end_matched_ = 0;
  bool prefix_pending_ = false;
  bool in_paste_ = false;
};

}  // namespace zorvane::terminal_cli
