/*
 * Filters keyboard chunks through state kept between calls: bytes inside a bracketed paste pass
 * through while the end marker is tracked, an ESC and its followers sit in probe_ while they match
 * the start marker, and other bytes get the Ctrl+B handling.
 */
#include "terminal_cli/prefix_filter.hpp"

#include <deque>
#include <utility>

namespace zorvane::terminal_cli {

namespace {
constexpr char kPrefix = '\x02';
}  // namespace

PrefixAction PrefixState::filter_plain_byte(char byte, std::string& out) {
  // This byte follows a Ctrl+B; the flag clears whatever it is, and an unknown byte such as x
  // sends Ctrl+B then x.
  if (prefix_pending_) {
    prefix_pending_ = false;
    switch (byte) {
      case kPrefix:
        out.push_back(kPrefix);
        return PrefixAction::Forward;
      case 'd':
      case 'D':
        return PrefixAction::Detach;
      case '[':
        return PrefixAction::Scroll;
      default:
        out.push_back(kPrefix);
        out.push_back(byte);
        return PrefixAction::Forward;
    }
  }
  if (byte == kPrefix) {
    // The Ctrl+B itself is held, not forwarded, until the next byte decides.
    prefix_pending_ = true;
    return PrefixAction::Forward;
  }
  out.push_back(byte);
  return PrefixAction::Forward;
}

PrefixState::Filtered PrefixState::filter(std::string_view input) {
  Filtered result;
  result.forward.reserve(input.size());
  std::deque<char> queue(input.begin(), input.end());
  while (!queue.empty()) {
    const char byte = queue.front();
    queue.pop_front();
    if (in_paste_) {
      result.forward.push_back(byte);
      if (byte == kPasteEnd[paste_end_matched_]) {
        if (++paste_end_matched_ == kPasteEnd.size()) {
          in_paste_ = false;
          paste_end_matched_ = 0;
        }
      } else {
        // A mismatched ESC may begin a new end marker, so the count restarts at 1, not 0.
        paste_end_matched_ = byte == kEscape ? 1 : 0;
      }
      continue;
    }
    if (probe_.empty() && byte != kEscape) {
      const PrefixAction action = filter_plain_byte(byte, result.forward);
      if (action != PrefixAction::Forward) {
        result.action = action;
        return result;
      }
      continue;
    }
    probe_.push_back(byte);
    // E.g. ESC then [ stay held; the full ESC[200~ is forwarded as one piece and starts the paste.
    if (probe_.size() <= kPasteStart.size() && kPasteStart.starts_with(probe_)) {
      if (probe_.size() == kPasteStart.size()) {
        result.forward += kPasteStart;
        probe_.clear();
        in_paste_ = true;
      }
      continue;
    }
    // Not the start marker: the ESC goes through the prefix handling, the rest is looked at
    // again, since it may hold another ESC.
    const std::string held = std::exchange(probe_, {});
    // The bytes after the ESC go back to the queue front in order, so ESC ESC[200~ still finds the
    // marker at the second ESC.
    queue.insert(queue.begin(), held.begin() + 1, held.end());
    // An ESC is never a prefix command, so this only forwards.
    filter_plain_byte(held.front(), result.forward);
  }
  return result;
}

std::string PrefixState::flush_paste_probe() {
  std::string out;
  const std::string held = std::exchange(probe_, {});
  for (const char byte : held) filter_plain_byte(byte, out);
  return out;
}

}  // namespace zorvane::terminal_cli
