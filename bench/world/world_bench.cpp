// Three pairs, each measured in the same run:
// - `zorvane <fixture>` from launch to the first 200 on /api.md (daemon already up) against
//   `python3 world.py` started bare; goal within 1.1x.
// - resolving a cached GitHub folder against a bare stat of its world.toml; goal within 3x.
// - extracting a 50 MB, 5,000-file tar.gz from memory against `tar -xzf` of the same file;
//   goal within 1.25x.

#include "util/process.hpp"
#include "world/client.hpp"
#include "world/source.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using zorvane::util::Command;

// Creates one scratch directory per process. The static lambda runs mkdtemp only on the first
// call, so every benchmark, the private home and main's cleanup share the same path. mkdtemp
// rewrites the XXXXXX in place, which needs a writable array.
fs::path bench_dir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/zorvane-world-bench-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return dir;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising the address leaves sin_port at 0, so bind lets the kernel pick a port, and
  // getsockname reads that number back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Polls GET /api.md every 2 ms until it gets a 200. Connection failures while the server starts
// are swallowed, and any other status also keeps it polling, so it has no timeout.
void wait_200(std::uint16_t port) {
  while (true) {
    try {
      if (zorvane::world::request("GET", port, "/api.md", {}, "").status == 200) return;
    } catch (const std::exception&) {  // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A private home and daemon for the world runs, with the daemon started once up front.
void private_environment() {
  // Both launch benchmarks call this function; the flag makes the environment setup and the daemon
  // start happen once per process.
  static bool done = false;
  if (done) return;
  done = true;
  const fs::path dir = bench_dir();
  ::setenv("ZORVANE_HOME", (dir / "home").c_str(), 1);
  ::setenv("ZORVANE_DAEMON_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("ZORVANE_DAEMON_STATE_DIR", (dir / "state").c_str(), 1);
  // The fixture is copied into the scratch directory, and both launch variants run from that copy.
  fs::copy(fs::path(ZORVANE_SOURCE_DIR) / "tests/world/fixtures/demo", dir / "demo", fs::copy_options::recursive);
  // The daemon starts here, outside every timed loop, so the zorvane launches are measured with
  // the daemon already running.
  Command(ZORVANE_BIN_PATH).args({"daemon", "ensure"}).output();
}

// Each iteration takes a fresh port. Only spawn-to-first-200 is timed: the quit request and the
// wait for exit run with timing paused, so shutdown cost is left out of both variants.
void start_and_stop(benchmark::State& state, bool through_zorvane) {
  private_environment();
  const fs::path demo = bench_dir() / "demo";
  for (auto _ : state) {
    const std::uint16_t port = free_port();
    std::optional<Command> command;
    if (through_zorvane) {
      command.emplace(ZORVANE_BIN_PATH);
      command->args({demo.string(), "--port", std::to_string(port)});
    } else {
      command.emplace("python3");
      // The bare fixture learns its port from WORLD_PORT and runs from the demo copy, while
      // zorvane gets the fixture path and --port.
      command->arg("world.py").current_dir(demo).env("WORLD_PORT", std::to_string(port));
    }
    command->set_stdout(zorvane::util::Stdio::null()).set_stderr(zorvane::util::Stdio::null());
    zorvane::util::Child child = command->spawn();
    wait_200(port);
    state.PauseTiming();
    zorvane::world::request("POST", port, "/quit?code=0", {}, "");
    // Reaping the child before the next iteration means each launch starts with no server of the
    // previous round alive.
    child.wait();
    state.ResumeTiming();
  }
}

void BM_WorldLaunchToFirst200(benchmark::State& state) { start_and_stop(state, true); }
void BM_BareFixtureLaunchToFirst200(benchmark::State& state) { start_and_stop(state, false); }

// Builds a directory whose path carries the owner o, repo r, ref main and folder worlds/demo of
// the URL resolved below, and writes a world.toml into it. Both resolution benchmarks call it, so
// the stat baseline touches the same file.
fs::path cached_world() {
  const fs::path cache = bench_dir() / "home/worlds/github/o/r/main/worlds/demo";
  fs::create_directories(cache);
  std::ofstream(cache / "world.toml") << "name = \"demo\"\n";
  ::setenv("ZORVANE_HOME", (bench_dir() / "home").c_str(), 1);
  return cache;
}

void BM_CachedGitHubResolution(benchmark::State& state) {
  cached_world();
  zorvane::world::NoopWorldSourceReporter reporter;
  for (auto _ : state) {
    // DoNotOptimize keeps the result alive, so the compiler cannot drop the call being timed.
    benchmark::DoNotOptimize(
        zorvane::world::resolve_source_with_reporter("https://github.com/o/r/tree/main/worlds/demo", reporter));
  }
}

void BM_StatOfWorldToml(benchmark::State& state) {
  const fs::path file = cached_world() / "world.toml";
  struct stat info;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(file.c_str(), &info));
}

// 5,000 files of 10 KiB of incompressible bytes below repo-main/worlds/demo.
const std::string& large_archive() {
  // Built once per process: 5,000 files spread over 50 directories of 100 (i / 100). Each file is
  // 10 KiB, refilled with the low byte of each mt19937_64 draw. The fixed seed makes the archive
  // identical on every run. tar packs repo-main, so every entry sits below repo-main/worlds/demo.
  static const std::string archive = [] {
    const fs::path source = bench_dir() / "archive-source/repo-main/worlds/demo";
    fs::create_directories(source);
    std::mt19937_64 random(42);
    std::string content(10 * 1024, '\0');
    for (int i = 0; i < 5000; ++i) {
      for (char& c : content) c = static_cast<char>(random());
      const fs::path dir = source / ("d" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i))) << content;
    }
    std::ofstream(source / "world.toml") << "name = \"demo\"\n";
    Command("tar")
        .args({"-czf", (bench_dir() / "large.tar.gz").string(), "-C", (bench_dir() / "archive-source").string(),
               "repo-main"})
        .output();
    // The archive is read back into memory, so the extractor works from a string while tar reads
    // the same file from disk.
    std::ifstream in(bench_dir() / "large.tar.gz", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return archive;
}

void BM_ExtractArchive(benchmark::State& state) {
  const std::string& archive = large_archive();
  zorvane::world::NoopWorldSourceReporter reporter;
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the previous extraction is untimed. The target is left absent here, whereas
    // BM_TarExtract recreates its directory because tar -C needs one that exists.
    fs::remove_all(bench_dir() / "extract");
    state.ResumeTiming();
    zorvane::world::extract_world_from_github_archive(archive, "worlds/demo", bench_dir() / "extract", reporter);
  }
}

void BM_TarExtract(benchmark::State& state) {
  // Called only so that large.tar.gz exists on disk; the returned bytes are unused here.
  large_archive();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(bench_dir() / "tar");
    fs::create_directories(bench_dir() / "tar");
    state.ResumeTiming();
    Command("tar")
        .args({"-xzf", (bench_dir() / "large.tar.gz").string(), "-C", (bench_dir() / "tar").string()})
        .output();
  }
}

// The slow launch and extraction benchmarks use fixed iteration counts instead of the library's
// automatic count.
BENCHMARK(BM_WorldLaunchToFirst200)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareFixtureLaunchToFirst200)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CachedGitHubResolution)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatOfWorldToml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractArchive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after every selected benchmark, and even if no launch benchmark ran. It stops the daemon
  // in the private environment, then deletes the whole scratch tree.
  Command(ZORVANE_BIN_PATH).args({"daemon", "stop"}).output();
  fs::remove_all(bench_dir());
  return 0;
}
