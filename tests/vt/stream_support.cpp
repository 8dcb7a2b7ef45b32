/*
 * Support code for the vt property tests. StreamGenerator::generate concatenates fragments. Each
 * fragment draws from the generator's own Mersenne Twister through number, so one seed fixes the
 * whole stream. feed_in_pieces splits a stream at random points using a second generator seeded
 * separately. comparable clears the alternate-screen flag before screens are compared.
 * read_test_data loads the recorded sessions, and describe turns a screen into text for failure
 * messages.
 */
#include "stream_support.hpp"

#include "test_support/build_paths.hpp"

#include <fstream>
#include <sstream>

namespace zorvane::vt::test {

// Picks one fragment kind at random and returns its bytes. Kinds 0 to 30 have their own cases. The
// default case, with its alternate-screen switches, is reached only when full_screen widens the
// draw to 40, and then it takes 10 of the 41 kinds.
std::string StreamGenerator::fragment(bool full_screen) {
  static const char* const kWords[] = {"ls", "make",   "hello", "world",      "build", "ok",   "src/main.cpp",
                                       "$ ", "error:", "a",     "0123456789", "    ",  "x y z"};
  static const char* const kUnicode[] = {"漢字",
                                         "😀",
                                         "é",
                                         "e\xcc\x81",
                                         "Привет",
                                         "ｱ",
                                         "中文字符",
                                         "✓",
                                         "\xe2\x94\x80",
                                         "a\xe2\x80\x8d",
                                         "\xf0\x9f\x91\x8d\xef\xb8\x8f"};
  // csi prefixes ESC [ to a parameter and final-byte body.
  const auto csi = [](const std::string& body) { return "\x1b[" + body; };
  const int kind = number(0, full_screen ? 40 : 30);
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3:
      // number draws from a closed range, so the upper bound is size minus one. Plain words take 4
      // of the 31 or 41 kinds, making them the most common fragment.
      return kWords[number(0, std::size(kWords) - 1)];
    case 4:
    case 5:
      return kUnicode[number(0, std::size(kUnicode) - 1)];
    case 6:
    case 7:
      return "\r\n";
    case 8:
      return "\n";
    case 9:
      return "\r";
    case 10:
      return "\t";
    case 11:
      return "\b";
    case 12: {
      // The list mixes semicolon and colon sub-parameter forms and ends with an empty parameter
      // list.
      static const char* const kSgr[] = {"0",
                                         "1",
                                         "2",
                                         "3",
                                         "4",
                                         "7",
                                         "22",
                                         "24",
                                         "27",
                                         "5;8;9",
                                         "25;28;29",
                                         "31",
                                         "42",
                                         "93",
                                         "104",
                                         "38;5;208",
                                         "48;5;17",
                                         "38;2;10;20;30",
                                         "48:2::1:2:3",
                                         "1;4;38;5;1;48;2;0;0;255",
                                         "39;49",
                                         "4:3",
                                         ""};
      return csi(std::string(kSgr[number(0, std::size(kSgr) - 1)]) + "m");
    }
    case 13:
      // Rows up to 30 and columns up to 100 exceed most of the test sizes, so positions outside
      // the screen get exercised; 0 is drawn too.
      return csi(std::to_string(number(0, 30)) + ";" + std::to_string(number(0, 100)) + "H");
    case 14: {
      static const char kMoves[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'd', 'a', 'e', '`'};
      // Counts start at 0, so zero-count moves are generated as well as normal ones.
      return csi(std::to_string(number(0, 12)) + kMoves[number(0, std::size(kMoves) - 1)]);
    }
    case 15:
      return csi(std::to_string(number(0, 3)) + (number(0, 1) ? "J" : "K"));
    case 16: {
      static const char kEdits[] = {'@', 'P', 'L', 'M', 'X', 'S', 'T', 'b'};
      return csi(std::to_string(number(0, 5)) + kEdits[number(0, std::size(kEdits) - 1)]);
    }
    case 17:
      // The literal is split so that '7' or '8' is not read as part of the \x1b hex escape, which
      // would otherwise take in following hex digits.
      return number(0, 1) ? "\x1b"
                            "7"
                          : "\x1b"
                            "8";
    case 18: {
      // The same splitting applies to D and E, which are hex digits; M, H, '=', '>' and '(' are
      // not, so those literals stay whole.
      static const char* const kEsc[] = {"\x1bM",
                                         "\x1b"
                                         "D",
                                         "\x1b"
                                         "E",
                                         "\x1bH",
                                         "\x1b=",
                                         "\x1b>",
                                         "\x1b(0",
                                         "\x1b(B",
                                         "\x1b)0",
                                         "\x0e",
                                         "\x0f",
                                         "\x07"};
      return kEsc[number(0, std::size(kEsc) - 1)];
    }
    case 19: {
      static const char* const kModes[] = {"?7",    "?25",   "?1", "?2004", "?1000", "?1002",
                                           "?1003", "?1006", "4",  "?6",    "?1048"};
      return csi(std::string(kModes[number(0, std::size(kModes) - 1)]) + (number(0, 1) ? "h" : "l"));
    }
    case 20:
      // Top and bottom are drawn independently, so inverted and out-of-range scroll regions occur.
      return csi(std::to_string(number(0, 12)) + ";" + std::to_string(number(0, 30)) + "r");
    case 21:
      return number(0, 1) ? csi("g") : csi("3g");
    case 22:
      // Sometimes the save comes without a matching restore.
      return csi("s") + (number(0, 1) ? csi("u") : "");
    case 23:
      return "\x1b]2;title " + std::to_string(number(0, 9)) + "\x07";
    case 24:
      // Three sequences in one fragment: showing the cursor and then two queries.
      return csi("?25h") + csi("c") + csi("6n");
    case 25: {
      std::string line;
      const int length = number(20, 120);
      // A run of 20 to 120 letters cycling through a to z, longer than most widths, so autowrap
      // and pending wrap get exercised.
      for (int i = 0; i < length; ++i) line.push_back(static_cast<char>('a' + i % 26));
      return line;
    }
    case 26:
      return "\x1bP1$qm\x1b\\";
    case 27:
      return csi("!p");
    case 28:
      return "\x1b#8";
    case 29:
      return "\xff\xc3";  // invalid UTF-8
    case 30:
      return csi("K") + "\r\n";
    default: {
      // The arguments switch to and from the alternate screen in three different ways.
      static const char* const kScreens[] = {"?1049h", "?1049l", "?47h", "?47l", "?1047h", "?1047l"};
      return csi(kScreens[number(0, std::size(kScreens) - 1)]);
    }
  }
}

std::string StreamGenerator::generate(std::size_t pieces, bool full_screen) {
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += fragment(full_screen);
  return out;
}

void feed_in_pieces(Terminal& terminal, const std::string& bytes, std::uint32_t seed) {
  // The split points come from their own generator, so they depend only on seed and not on how the
  // stream was made.
  std::mt19937 random(seed);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // Pieces are 1 to 17 bytes. substr clamps the last piece at the end of the string, so offset
    // may overshoot the size and the loop still stops.
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 17)(random);
    terminal.feed(std::string_view(bytes).substr(offset, length));
    offset += length;
  }
}

Screen comparable(Screen screen) {
  screen.alternate = false;
  return screen;
}

std::string read_test_data(const std::string& name) {
  // Binary mode keeps the recorded bytes unchanged. A file that can't be opened gives an empty
  // string.
  std::ifstream in(std::string(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER)) + "/" + name, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string describe(const Screen& screen) {
  std::ostringstream out;
  // The header line shows size, cursor with pending wrap, scroll region, saved cursor, modes and
  // pen, with colours in packed form.
  out << screen.rows << "x" << screen.cols << " cursor " << screen.cursor.row << "," << screen.cursor.col
      << (screen.cursor.pending_wrap ? " pending" : "") << " region " << screen.top << "-" << screen.bottom << " saved "
      << screen.saved.row << "," << screen.saved.col << (screen.saved.origin ? "o" : "") << " origin "
      << screen.modes.origin << " wrap " << screen.modes.autowrap << " insert " << screen.modes.insert << " visible "
      << screen.modes.cursor_visible << " pen " << int{screen.cursor.pen.attributes} << "/"
      << screen.cursor.pen.foreground.packed() << "/" << screen.cursor.pen.background.packed() << "\n";
  for (const Row& row : screen.lines) {
    // W| marks a row whose text continues on the next row.
    out << (row.wrapped ? "W|" : " |");
    for (const Cell& cell : row.cells) {
      // Continuation cells are skipped so each wide character prints once.
      if (cell.continuation()) continue;
      std::string text;
      screen.append_text(text, cell);
      // An empty cell prints as a space, so columns stay aligned in the dump.
      out << (text.empty() ? " " : text);
    }
    out << "|";
    for (const Cell& cell : row.cells) {
      // A trailing " s" flags a row that has at least one styled cell; the break prints it once
      // per row.
      if (!cell.style().is_default()) {
        out << " s";
        break;
      }
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace zorvane::vt::test
