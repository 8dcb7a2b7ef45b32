/*
 * Checks scan_input_line, which takes the pending line by reference plus the newly typed bytes. It
 * applies backspace and delete and drops other control bytes. It returns each line ended by CR or
 * LF and leaves the unfinished remainder in the pending string.
 */
#include "daemon/terminal/input_line.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

struct LineCase {
  std::string name;
  std::string typed;
  std::vector<std::string> completed;
  std::string left;
};

TEST(ScanInputLine, FollowsTypingEditingAndLineEnds) {
  // CR and LF each end a line, so CR LF yields an empty second line. ESC is dropped as a control
  // byte, but the printable "[A" that follows it stays. 5000 typed bytes keep only the first 4096.
  const std::vector<LineCase> cases{
      {"carriage return", "ls\r", {"ls"}, ""},
      {"backspace then line feed", "a\bb\n", {"b"}, ""},
      {"delete removes too", "ab\x7f\r", {"a"}, ""},
      {"backspace on an empty line", "\b\x7fx", {}, "x"},
      {"CR LF gives an empty second line", "x\r\n", {"x", ""}, ""},
      {"arrow key keeps its printable bytes", "\x1b[A", {}, "[A"},
      {"tab and other controls ignored", "a\tb\x01", {}, "ab"},
      {"several lines in one write", "one\rtwo\rthr", {"one", "two"}, "thr"},
      {"long line capped at 4096 bytes", std::string(5000, 'q') + "\r", {std::string(4096, 'q')}, ""},
      {"high bytes are kept", "\xc3\xa9\r", {"\xc3\xa9"}, ""},
  };
  for (const LineCase& c : cases) {
    // A fresh pending line per case, so no remainder leaks between cases.
    std::string line;
    EXPECT_EQ(scan_input_line(line, c.typed), c.completed) << c.name;
    EXPECT_EQ(line, c.left) << c.name;
  }
}

TEST(ScanInputLine, ContinuesALineAcrossWrites) {
  std::string line;
  EXPECT_TRUE(scan_input_line(line, "cla").empty());
  // "cla" is left pending by the first call and completed by the second.
  EXPECT_EQ(scan_input_line(line, "ude\r"), (std::vector<std::string>{"claude"}));
}

}  // namespace
}  // namespace zorvane::daemon::terminal
