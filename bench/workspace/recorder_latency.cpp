// How long a write in a workspace of 10,000 files of 4 KiB takes to reach the recorder's event
// log, against what it cannot avoid: the notifier's own latency for that write plus one bare walk,
// read and SHA-256 of the tree. The recorder adds a 50 ms settle and rescans everything, so the
// goal is (recorder - 50 ms) <= 1.25 x (notifier + bare scan). Prints the medians of one run,
// that ratio and the plain ratio to the notifier. ZORVANE_BENCH_FILES sets the file count.

#include "notify/watcher.hpp"
#include "util/sha256.hpp"
#include "workspace/recorder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorvane;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::uintmax_t size_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

double bare_scan(const fs::path& root) {
  const auto start = Clock::now();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      util::sha256_file_hex(entry.path().string());
      ++files;
    }
  }
  return ms_since(start);
}

}  // namespace

int main() {
  const char* count_text = std::getenv("ZORVANE_BENCH_FILES");
  const int files = count_text ? std::atoi(count_text) : 10000;
  const fs::path dir = fs::temp_directory_path() / ("zorvane-bench-recorder-" + std::to_string(::getpid()));
  const fs::path source = dir / "workspace";
  for (int i = 0; i < files; ++i) {
    const fs::path folder = source / ("d" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(folder);
    write(folder / ("f" + std::to_string(i) + ".txt"),
          std::string(4096, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  constexpr int kRounds = 7;

  // The notifier alone: from a write to its event.
  std::vector<double> notifier;
  {
    std::atomic<int> seen{0};
    notify::Handlers handlers;
    handlers.on_event = [&](const notify::Event&) { seen.fetch_add(1); };
    auto watcher = notify::make_inotify_watcher(std::move(handlers));
    watcher->watch(source);
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let earlier events drain
      const int before = seen.load();
      const auto start = Clock::now();
      write(source / "d0" / ("probe-n" + std::to_string(round)), "x");
      while (seen.load() == before) std::this_thread::yield();
      notifier.push_back(ms_since(start));
    }
  }

  std::vector<double> scans;
  for (int round = 0; round < 3; ++round) scans.push_back(bare_scan(source));

  // The recorder: from a write to the event line that names it.
  std::vector<double> recorder;
  {
    auto config = workspace::WorkspaceRecorderConfig::for_workspace("bench", "bench", source, dir / "record");
    auto started = workspace::start_workspace_recorder(config);
    auto& handle = std::get<workspace::WorkspaceRecorderHandle>(started);
    while (size_of(config.events_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the previous update finish
      const std::uintmax_t before = size_of(config.events_file);
      const auto start = Clock::now();
      write(source / "d1" / ("probe-r" + std::to_string(round)), "y");
      while (size_of(config.events_file) == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      recorder.push_back(ms_since(start));
    }
    std::move(handle).stop();
  }

  const double r = median(recorder);
  const double n = median(notifier);
  const double s = median(scans);
  std::printf("files %d: recorder %.1f ms, notifier %.2f ms, bare scan %.1f ms\n", files, r, n, s);
  std::printf("(recorder - 50 ms) / (notifier + bare scan) = %.2f (goal <= 1.25); recorder / notifier = %.1f\n",
              (r - 50.0) / (n + s), r / n);
  fs::remove_all(dir);
  return 0;
}
