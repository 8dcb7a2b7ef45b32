// Emulator throughput: feeding typical terminal output, and rendering the screen.
#include "vt/terminal.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using zorvane::vt::Terminal;

// Appends whole CRLF lines until the size reaches bytes, so the result can overshoot by up to one
// line.
std::string plain_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "src/module_" + std::to_string(i) + ".cpp:" + std::to_string(i * 7) + ": compiled without warnings\r\n";
  }
  return out;
}

// Mixes bold and reset attributes, a 256-colour foreground cycling through i % 256, a 24-bit
// background and multi-byte UTF-8 wide characters, exercising the escape and UTF-8 paths.
std::string coloured_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\x1b[1;32m[" + std::to_string(i % 100) + "%]\x1b[0m \x1b[38;5;" + std::to_string(i % 256) +
           "mBuilding\x1b[0m \x1b[48;2;10;20;30mobject\x1b[49m 漢字 ✓\r\n";
  }
  return out;
}

// Switches to the alternate screen once, then moves to rows 1 to 24 in turn, erases each line and
// writes reverse-video text.
std::string full_screen_redraws(std::size_t bytes) {
  std::string out = "\x1b[?1049h";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\x1b[" + std::to_string(i % 24 + 1) + ";1H\x1b[K\x1b[7m " + std::to_string(i) + " \x1b[27m row text";
  }
  return out;
}

void feed(benchmark::State& state, const std::string& bytes) {
  // The same terminal takes the bytes on every iteration, so its state carries over between
  // iterations; reading cursor_row keeps the feed from being optimized away.
  Terminal terminal(50, 200, 10000);
  for (auto _ : state) {
    terminal.feed(bytes);
    benchmark::DoNotOptimize(terminal.cursor_row());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_FeedPlainLines(benchmark::State& state) { feed(state, plain_lines(1 << 20)); }
void BM_FeedColouredLines(benchmark::State& state) { feed(state, coloured_lines(1 << 20)); }
void BM_FeedFullScreenRedraws(benchmark::State& state) { feed(state, full_screen_redraws(1 << 20)); }

// Setup feeds 64 KiB outside the loop, so only formatted_state is timed.
void BM_FormattedState(benchmark::State& state) {
  Terminal terminal(50, 200, 10000);
  terminal.feed(coloured_lines(1 << 16));
  for (auto _ : state) benchmark::DoNotOptimize(terminal.formatted_state());
}

void BM_StateDiffOneRow(benchmark::State& state) {
  Terminal terminal(50, 200, 10000);
  terminal.feed(coloured_lines(1 << 16));
  // The copy is taken before one more line is fed, so every iteration diffs the same two screens.
  const auto before = terminal.screen();
  terminal.feed("one more line\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(terminal.state_diff(before));
}

BENCHMARK(BM_FeedPlainLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedColouredLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedFullScreenRedraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormattedState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateDiffOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
