// Arbitrary bytes fed to the emulator in arbitrary pieces, with resizes, must never crash, and the
// formatted state must reproduce the screen in a fresh emulator. The first three bytes pick the
// size and the piece length (the recorded sessions in data/ serve as seeds as they are).
#include "vt/terminal.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t rows = static_cast<std::uint16_t>(1 + data[0] % 40);
  const std::uint16_t cols = static_cast<std::uint16_t>(1 + data[1] % 100);
  const std::size_t piece = 1 + data[2] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  zorvane::vt::Terminal term(rows, cols, 200);
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    term.feed(bytes.substr(i, piece));
    if (!bytes.empty() && static_cast<unsigned char>(bytes[i]) == 0xFE) {
      term.resize(static_cast<std::uint16_t>(1 + bytes[i] % 30), static_cast<std::uint16_t>(1 + (i % 90)));
    }
  }
  // Which screen is active is the attach snapshot's business, not the formatted state's.
  auto screen = term.screen();
  screen.alternate = false;
  zorvane::vt::Terminal copy(screen.rows, screen.cols, 200);
  copy.feed(term.formatted_state());
  auto redrawn = copy.screen();
  redrawn.alternate = false;
  if (!(redrawn == screen)) std::abort();
  return 0;
}
