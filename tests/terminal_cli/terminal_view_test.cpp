/*
 * Checks TerminalView through a ViewMirror: the view's redraw bytes go into a receiver emulator,
 * whose screen must match a reference emulator fed the same program output. The scripted sessions
 * cover colors, wrapping, wide and combining characters, the alternate screen, scroll regions,
 * editing and text attributes. Each is checked after every chunk and again after a full redraw.
 * The remaining tests pin down the shape of a redraw, the mirroring of input modes, the bell, the
 * dropping of titles and clipboard requests, and how a failed render behaves.
 */
#include "terminal_cli/terminal_view.hpp"
#include "util/error.hpp"
#include "view_mirror.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::terminal_cli {
namespace {

using test::expect_same_picture;
using test::ViewMirror;

// Overlapping matches count too, because the search restarts one past each hit; for example, "aaa"
// holds "aa" twice.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

struct Script {
  const char* name;
  std::vector<std::string> chunks;
};

// Lines run from `from` up to but not including `to`, each ending in CR LF. numbered_lines(0, 12)
// gives 12 lines, more than the 8 rows used, so the screen scrolls.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

// Each chunk is fed and drawn on its own, so the picture is compared at intermediate states such
// as a half-typed command or an open scroll region.
const std::vector<Script> kScripts = {
    {"shell session",
     {"$ ", "ls\r\n", "\x1b[1;32mgreen\x1b[0m plain \x1b[38;5;208morange\x1b[0m\r\n", numbered_lines(0, 12), "$ ",
      "echo \x1b[4munder\x1b[24m", "\r\n$ "}},
    {"wrapping and wide characters",
     {std::string(45, 'x'), "\r\n\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c e\xcc\x81 ", std::string(39, 'y'),
      "\xe4\xbd\xa0", "\b\b\x1b[K"}},
    {"full-screen program",
     {"before\r\n", "\x1b[?1049h\x1b[2J\x1b[5;10Hmenu", "\x1b[6;10H\x1b[7mselected\x1b[0m", "\x1b[2;6r\x1b[6;1H\n\n",
      "\x1b[?25l\x1b[1;1Htop", "\x1b[r\x1b[?25h", "\x1b[?1049l", "after"}},
    {"erasing and editing",
     {numbered_lines(0, 8), "\x1b[3;3H\x1b[2K", "\x1b[5;1H\x1b[J", "\x1b[1;2H\x1b[3@ABC", "\x1b[2;1H\x1b[2P",
      "\x1b[8;40Hend\x1b[1L"}},
    {"every text attribute",
     {"\x1b[5mblink\x1b[25m \x1b[8mhidden\x1b[28m \x1b[9mdone\x1b[29m\r\n", "\x1b[1;2;3;4;5;7;8;9mall",
      "\x1b[22;23;24;25;27;28;29m none\r\n", "\x1b[9;31mstruck red\x1b[0m"}},
};

TEST(TerminalView, RedrawsShowWhatTheTerminalHolds) {
  for (const Script& script : kScripts) {
    SCOPED_TRACE(script.name);
    ViewMirror mirror(8, 40);
    // The first full draw must already match the empty reference.
    mirror.draw(true);
    expect_same_picture(mirror.receiver, mirror.reference.screen());
    for (std::size_t i = 0; i < script.chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      mirror.feed(script.chunks[i]);
      mirror.draw();
      expect_same_picture(mirror.receiver, mirror.reference.screen());
    }
    // A full redraw on top of everything gives the same picture.
    mirror.draw(true);
    expect_same_picture(mirror.receiver, mirror.reference.screen());
  }
}

TEST(TerminalView, RedrawIsOneSynchronizedUpdateAndFullOnlyWhenNeeded) {
  ViewMirror mirror(4, 20);
  const std::string first = mirror.draw();
  // A fresh view's first draw clears and homes the cursor, all inside one synchronized update
  // opened with ?2026h and closed with ?2026l.
  EXPECT_TRUE(first.starts_with("\x1b[?2026h\x1b[2J\x1b[H")) << first;
  EXPECT_TRUE(first.ends_with("\x1b[?2026l"));

  mirror.feed("abc");
  const std::string diff = mirror.draw();
  EXPECT_TRUE(diff.starts_with("\x1b[?2026h"));
  // A small change is drawn as a diff, without clearing the screen.
  EXPECT_EQ(diff.find("\x1b[2J"), std::string::npos) << diff;
  EXPECT_NE(diff.find("abc"), std::string::npos);

  // Nothing changed: no cell is drawn again.
  const std::string idle = mirror.draw();
  EXPECT_EQ(idle.find("abc"), std::string::npos) << idle;

  // All three are resized together, so the receiver and the reference match the view's new size.
  mirror.view.resize(6, 30);
  mirror.receiver.resize(6, 30);
  mirror.reference.resize(6, 30);
  const std::string after_resize = mirror.draw();
  EXPECT_TRUE(after_resize.starts_with("\x1b[?2026h\x1b[2J\x1b[H")) << after_resize;
  expect_same_picture(mirror.receiver, mirror.reference.screen());

  // Sizes are never below one.
  TerminalView tiny(0, 0);
  EXPECT_EQ(tiny.rows(), 1);
  EXPECT_EQ(tiny.cols(), 1);
}

TEST(TerminalView, MirrorsTheRemoteInputModes) {
  ViewMirror mirror(4, 20);
  mirror.draw();
  // Turns on application cursor keys, keypad application mode, bracketed paste, button-motion
  // mouse reporting and SGR mouse encoding.
  mirror.feed("\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  const std::string on = mirror.draw();
  for (std::string_view mode : {"\x1b[?1h", "\x1b=", "\x1b[?2004h", "\x1b[?1002h", "\x1b[?1006h"}) {
    EXPECT_NE(on.find(mode), std::string::npos) << mode;
  }
  EXPECT_EQ(mirror.receiver.modes().bracketed_paste, true);
  EXPECT_EQ(mirror.receiver.modes().mouse, vt::MouseMode::ButtonMotion);

  mirror.feed("\x1b[?2004l\x1b[?1002l\x1b[?1006l");
  const std::string off = mirror.draw();
  EXPECT_NE(off.find("\x1b[?2004l"), std::string::npos);
  EXPECT_EQ(mirror.receiver.modes().mouse, vt::MouseMode::None);
  // Turning 1006 off also returns the mouse encoding to its default.
  EXPECT_EQ(mirror.receiver.modes().mouse_encoding, vt::MouseEncoding::Default);
}

TEST(TerminalView, PassesTheBellAndAbsorbsTitlesAndClipboardRequests) {
  ViewMirror mirror(4, 20);
  mirror.draw();
  // Only the bell may reach the drawing; the title text and the clipboard request's payload must
  // not appear in it.
  mirror.feed("ding\a\x1b]0;my title\a\x1b]52;c;c2VjcmV0\a\x1b[c");
  const std::string drawn = mirror.draw();
  EXPECT_EQ(count_of(drawn, "\a"), 1u) << drawn;
  EXPECT_EQ(drawn.find("my title"), std::string::npos);
  EXPECT_EQ(drawn.find("]52"), std::string::npos);
  EXPECT_EQ(drawn.find("c2VjcmV0"), std::string::npos);
  // The bell rings once, not again at the next redraw.
  EXPECT_EQ(count_of(mirror.draw(), "\a"), 0u);
}

TEST(TerminalView, FailedRedrawKeepsTheLastDrawing) {
  ViewMirror mirror(4, 20);
  mirror.draw();
  mirror.feed("abc");
  // Rendering to descriptor -1 throws IoError, after which the view must not treat that drawing as
  // shown.
  EXPECT_THROW(mirror.view.render(-1, false), util::IoError);
  // The failed drawing is not taken as shown: "abc" is drawn again.
  EXPECT_NE(mirror.draw().find("abc"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::terminal_cli
