#pragma once

#include "vt/terminal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::terminal {

inline constexpr std::size_t kMaxTitleCharacters = 160;

// Decodes the title bytes (invalid UTF-8 becomes U+FFFD) and replaces control characters
// (below U+0020 and U+007F to U+009F) with spaces.
std::u32string sanitize_terminal_title(std::string_view raw);

// The title as reported: sanitised, white space collapsed and trimmed, at most 160
// characters; none when nothing is left (the title is cleared).
std::optional<std::string> normalize_terminal_title(std::string_view raw);

// The callbacks of a daemon terminal's emulator: queues replies to terminal queries and
// keeps the latest title change until the output reader takes them.
class HostTerminalCallbacks : public vt::Callbacks {
 public:
  // The pending title change: none for no change; an inner none for a cleared title.
  using TitleChange = std::optional<std::optional<std::string>>;

  void unhandled_csi(const vt::Terminal& terminal, const vt::Csi& csi) override;
  void title_changed(std::string_view title) override;

  std::vector<std::string> take_replies();
  TitleChange take_title_change();

 private:
  std::vector<std::string> replies_;
  TitleChange pending_title_;
};

// The reply a terminal gives to a query sequence, or none.
std::optional<std::string> terminal_query_reply(const vt::Terminal& terminal, const vt::Csi& csi);

}  // namespace zorvane::daemon::terminal
