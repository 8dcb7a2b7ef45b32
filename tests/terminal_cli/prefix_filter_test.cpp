/*
 * Table-driven tests for PrefixState, the input filter that watches for Ctrl+B prefix commands and
 * bracketed-paste markers across reads. Each Case feeds its reads in order to one PrefixState and
 * checks, per read, the bytes forwarded and the action returned. Afterwards the paste probe must
 * hold bytes exactly when flushed is non-empty, hand them back from flush_paste_probe, and then
 * hold nothing.
 */
#include "terminal_cli/prefix_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::terminal_cli {
namespace {

// One filter() call: input is what goes in, forward is the bytes expected back, and action
// defaults to Forward for a read that triggers no command.
struct Read {
  std::string input;
  std::string forward;
  PrefixAction action = PrefixAction::Forward;
};

struct Case {
  const char* name;
  std::vector<Read> reads;
  // Bytes the paste probe releases after the last read (when it is still holding some).
  std::string flushed;
};

using enum PrefixAction;

// Several cases end a read in the middle of a command or marker, which shows state carried to the
// next read: a pending prefix, a held Esc, or a partly matched paste start or end.
const std::vector<Case> kCases = {
    {"plain bytes pass", {{"ls -la\r", "ls -la\r"}}, ""},
    {"prefix twice sends one Ctrl+B", {{"\x02\x02", "\x02"}}, ""},
    {"prefix then other byte sends both", {{"\x02x", "\x02x"}}, ""},
    {"prefix at the end of a read waits for the next", {{"a\x02", "a"}, {"x", "\x02x"}}, ""},
    {"detach drops the rest of the read",
     {{"ab\x02"
       "dcd",
       "ab", Detach}},
     ""},
    {"upper-case D detaches",
     {{"\x02"
       "D",
       "", Detach}},
     ""},
    {"bracket enters scroll mode", {{"q\x02[zz", "q", Scroll}}, ""},
    {"prefix then Esc released by the probe", {{"\x02\x1b", ""}}, "\x02\x1b"},
    {"prefix then Esc released by the next byte", {{"\x02\x1b", ""}, {"x", "\x02\x1bx"}}, ""},
    {"arrow key passes once it cannot be a paste", {{"\x1b[A", "\x1b[A"}}, ""},
    {"lone Esc is held back", {{"\x1b", ""}}, "\x1b"},
    {"Esc before a paste start", {{"\x1b\x1b[200~x\x1b[201~", "\x1b\x1b[200~x\x1b[201~"}}, ""},
    {"paste is forwarded untouched",
     {{"\x1b[200~a\x02"
       "d\x02[\x1b[201~z",
       "\x1b[200~a\x02"
       "d\x02[\x1b[201~z"}},
     ""},
    {"paste after a pending prefix keeps the prefix for the byte after it",
     {{"\x02", ""}, {"\x1b[200~hi\x1b[201~", "\x1b[200~hi\x1b[201~"}, {"d", "", Detach}},
     ""},
    {"paste end marker split across reads",
     {{"\x1b[200~a\x02"
       "d\x1b[20",
       "\x1b[200~a\x02"
       "d\x1b[20"},
      {"1~\x02"
       "d",
       "1~", Detach}},
     ""},
    {"paste start marker split across reads",
     {{"\x1b", ""},
      {"[200~\x02"
       "d\x1b[201~",
       "\x1b[200~\x02"
       "d\x1b[201~"}},
     ""},
    {"Esc inside a paste restarts the end match",
     {{"\x1b[200~\x1b\x1b[201~\x02"
       "d",
       "\x1b[200~\x1b\x1b[201~", Detach}},
     ""},
    {"almost a start marker", {{"\x1b[201~", "\x1b[201~"}}, ""},
};

TEST(PrefixFilter, KeyTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PrefixState state;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      // The reads of one case share this state, so a later read's expected output depends on what
      // the earlier ones left pending.
      const PrefixState::Filtered result = state.filter(c.reads[i].input);
      EXPECT_EQ(result.forward, c.reads[i].forward);
      EXPECT_EQ(result.action, c.reads[i].action);
    }
    EXPECT_EQ(state.probe_pending(), !c.flushed.empty());
    EXPECT_EQ(state.flush_paste_probe(), c.flushed);
    EXPECT_FALSE(state.probe_pending());
  }
}

TEST(PrefixFilter, PasteStateEndsWithTheMarker) {
  PrefixState state;
  // The read ends partway through the end marker, so the filter is still inside the paste.
  state.filter("\x1b[200~abc\x1b[2");
  EXPECT_TRUE(state.in_paste());
  // The rest of the marker arrives, which completes it and ends the paste.
  state.filter("01~");
  EXPECT_FALSE(state.in_paste());
  // Outside the paste the prefix works again.
  EXPECT_EQ(state
                .filter("\x02"
                        "d")
                .action,
            PrefixAction::Detach);
}

}  // namespace
}  // namespace zorvane::terminal_cli
