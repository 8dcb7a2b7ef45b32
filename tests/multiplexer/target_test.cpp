// The user's multiplexer choice and the attach commands shown for each kind of target.

#include "multiplexer/attach.hpp"
#include "multiplexer/kind.hpp"
#include "multiplexer/target.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::multiplexer {
namespace {

// An absent choice, an empty or blank string, or "tmux" with blanks around it all give Tmux. Any
// other text is refused with blanks trimmed, and the match is case-sensitive, so "Tmux" and
// "VASKEL" fail.
TEST(MultiplexerKind, ParsesTmuxByDefaultAndRefusesOtherNamesWithTheTrimmedText) {
  EXPECT_EQ(parse_kind(std::nullopt), MultiplexerKind::Tmux);
  for (const char* tmux : {"", "  ", " tmux\t", "tmux"}) EXPECT_EQ(parse_kind(tmux), MultiplexerKind::Tmux) << tmux;
  EXPECT_EQ(parse_kind(std::string("vaskel")), MultiplexerKind::Vaskel);
  for (const auto& [given, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Tmux", "Tmux"}, {" screen ", "screen"}, {"VASKEL", "VASKEL"}}) {
    EXPECT_EQ(test::expect_error<util::Error>([&] { parse_kind(given); }),
              "unknown multiplexer '" + shown + "'. Expected 'tmux' or 'vaskel'.");
  }
}

// A tmux session is pasted in as is, so "my session" becomes two words. For vaskel, `--session`
// appears only when the session is not "default", and values are quoted only when they need it. A
// single quote becomes `'\''`, so "it's" turns into `'it'\''s'`. A pane id leads to `pane focus`,
// and with neither a pane nor an agent, only the program name and session are left.
TEST(AttachCommand, TmuxInsertsTheSessionAsItIsAndVaskelQuotesEveryValue) {
  VaskelTarget scout{"default", "scout"};
  VaskelTarget spaced{"s 1", "scout"};
  VaskelTarget pane{"default", "world", false, std::nullopt, std::nullopt, "pane-7"};
  VaskelTarget bare{"default", "world", false};
  VaskelTarget bare_session{"it's", "world", false};
  VaskelTarget pane_session{"s1", "world", false, std::nullopt, std::nullopt, "p 2"};
  const std::vector<std::pair<MultiplexerTarget, std::string>> cases = {
      {TmuxTarget{"my session", "w", "%1"}, "tmux attach -t my session"},
      {scout, "vaskel agent attach scout"},
      {spaced, "vaskel --session 's 1' agent attach scout"},
      {pane, "vaskel pane focus pane-7"},
      {pane_session, "vaskel --session s1 pane focus 'p 2'"},
      {bare, "vaskel"},
      {bare_session, "vaskel --session 'it'\\''s'"},
  };
  // Each pair is the target and the exact command text expected for it.
  for (const auto& [target, command] : cases) EXPECT_EQ(attach_command(target), command);
}

}  // namespace
}  // namespace zorvane::multiplexer
