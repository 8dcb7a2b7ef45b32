// Emulator ingest throughput on one mixed stream (plain text, colours, wide characters, cursor
// movement and full-screen redraws), against writing the same bytes to /dev/null and against a
// detached tmux session (one pane of the same size) reading the same stream. Read the three
// MB/s figures of one run side by side. ZORVANE_BENCH_MB sets the stream size (default 100).
#include "vt/terminal.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::size_t stream_bytes() {
  const char* mb = std::getenv("ZORVANE_BENCH_MB");
  return static_cast<std::size_t>(mb ? std::atoi(mb) : 100) << 20;
}

const std::string& mixed_stream() {
  static const std::string stream = [] {
    std::string out;
    const std::size_t want = stream_bytes();
    for (int i = 0; out.size() < want; ++i) {
      switch (i % 5) {
        case 0:
          out += "src/module_" + std::to_string(i) + ".cpp: compiled without warnings\r\n";
          break;
        case 1:
          out += "\x1b[1;32m[" + std::to_string(i % 100) + "%]\x1b[0m \x1b[38;5;" + std::to_string(i % 256) +
                 "mBuilding\x1b[0m \x1b[48;2;10;20;30mobject\x1b[49m \xe6\xbc\xa2\xe5\xad\x97 \xe2\x9c\x93\r\n";
          break;
        case 2:
          out += "\x1b[" + std::to_string(i % 40 + 1) + ";5H\x1b[K\x1b[7m " + std::to_string(i) + " \x1b[27m\r\n";
          break;
        case 3:
          out += std::string(150, 'x') + "\r\n";
          break;
        default:
          out += "\x1b[?1049h\x1b[H\x1b[2Jframe " + std::to_string(i) + "\x1b[?1049l";
          break;
      }
    }
    return out;
  }();
  return stream;
}

void BM_EmulatorIngest(benchmark::State& state) {
  const std::string& bytes = mixed_stream();
  for (auto _ : state) {
    zorvane::vt::Terminal terminal(50, 200, 10000);
    for (std::size_t i = 0; i < bytes.size(); i += 16384) terminal.feed(std::string_view(bytes).substr(i, 16384));
    benchmark::DoNotOptimize(terminal.cursor_row());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DevNull(benchmark::State& state) {
  const std::string& bytes = mixed_stream();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += 16384) {
      benchmark::DoNotOptimize(::write(fd, bytes.data() + i, std::min<std::size_t>(16384, bytes.size() - i)));
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// tmux parses the same bytes into its own screen: a detached session runs `cat` of the stream
// and signals when it is done.
void BM_Tmux(benchmark::State& state) {
  const std::string& bytes = mixed_stream();
  char dir[] = "/tmp/zvbench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string file = std::string(dir) + "/stream";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string socket = std::string(dir) + "/tmux.sock";
  for (auto _ : state) {
    const std::string start = "tmux -S " + socket + " new-session -d -x 200 -y 50 'cat " + file + "; tmux -S " +
                              socket + " wait-for -S zv-done; sleep 60' && tmux -S " + socket +
                              " wait-for zv-done && tmux -S " + socket + " kill-server";
    if (std::system(start.c_str()) != 0) {
      state.SkipWithError("tmux did not run");
      break;
    }
  }
  std::system(("tmux -S " + socket + " kill-server 2>/dev/null; rm -rf " + dir).c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_EmulatorIngest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tmux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
