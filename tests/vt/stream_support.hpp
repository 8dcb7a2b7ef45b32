#pragma once

#include "vt/screen.hpp"
#include "vt/terminal.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zorvane::vt::test {

// Random byte streams built from the sequences programs commonly print.
class StreamGenerator {
 public:
  explicit StreamGenerator(std::uint32_t seed) : random_(seed) {}

  // `pieces` fragments; `full_screen` favours cursor addressing and the alternate screen.
  std::string generate(std::size_t pieces, bool full_screen);

 private:
  std::string fragment(bool full_screen);
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::mt19937 random_;
};

// Feeds the bytes in randomly sized pieces, so sequences and characters get split.
void feed_in_pieces(Terminal& terminal, const std::string& bytes, std::uint32_t seed);

// The screen with the screen-kind flag cleared, for comparing a primary with an alternate.
Screen comparable(Screen screen);

// Reads a file under the test data directory.
std::string read_test_data(const std::string& name);

// Human-readable dump of a screen for failure messages.
std::string describe(const Screen& screen);

}  // namespace zorvane::vt::test
