// Replaying a 1,000,000-event log to a draining client (every event, and the last 100,000),
// against a bare 8 KiB read-and-parse of the same file; and a worker's start-up over that log.

#include "agent_runtime/event_log.hpp"
#include "bench_worker.hpp"
#include "json/codec.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

using namespace zorvane;
namespace asio = boost::asio;

constexpr std::uint64_t kLogEvents = 1'000'000;

// One log for every benchmark of the program.
const std::filesystem::path& big_log() {
  // Static, so the directory and the log it holds last for the whole program; the lambda below
  // runs only on the first call.
  static bench::BenchDir dir;
  static const std::filesystem::path log = [] {
    const std::filesystem::path path = dir.path() / "agent" / "runtime" / "live-events.jsonl";
    std::filesystem::create_directories(path.parent_path());
    std::string text;
    // Sequence numbers start at 1, so the last event's number equals kLogEvents, which every
    // benchmark checks its count against.
    for (std::uint64_t seq = 1; seq <= kLogEvents; ++seq) {
      agent_runtime::NumberedEvent event(
          seq, agent_runtime::RuntimeEvent{
                   1767225600123.25, "message.delta", {{"n", seq}, {"text", "some words of a reply"}}});
      // The whole log is built in memory and then written with one write_all; O_TRUNC below
      // replaces any earlier file at that path.
      text.append(event.json());
      text.push_back('\n');
    }
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    util::write_all(fd.get(), text);
    return path;
  }();
  return log;
}

// `tail` empty replays every event; 100000 replays only the last ones, yet both must end at
// sequence kLogEvents.
void replay(benchmark::State& state, std::optional<std::uint64_t> tail) {
  const std::filesystem::path& log = big_log();
  async::Runtime runtime(2, 2);
  for (auto _ : state) {
    asio::local::stream_protocol::socket ours(runtime.executor()), theirs(runtime.executor());
    asio::local::connect_pair(ours, theirs);
    // Reads the peer end until EOF so replay's writes are never held up by a full socket buffer.
    std::thread drain([fd = theirs.native_handle()] {
      std::vector<char> chunk(1 << 16);
      while (::read(fd, chunk.data(), chunk.size()) > 0) {
      }
    });
    const std::uint64_t last = runtime.block_on(
        [&](asio::any_io_executor blocking) { return agent_runtime::replay_events(ours, blocking, log, 0, tail); });
    // Closing our end gives the drain thread its EOF; without it, join below would wait forever.
    ours.close();
    drain.join();
    if (last != kLogEvents) state.SkipWithError("replay fell short");
  }
}

void BM_ReplayEveryEvent(benchmark::State& state) { replay(state, std::nullopt); }
void BM_ReplayTail100000(benchmark::State& state) { replay(state, 100000); }

void BM_BareReadAndParse(benchmark::State& state) {
  const std::filesystem::path& log = big_log();
  for (auto _ : state) {
    util::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buffer;
    std::vector<char> chunk(8192);
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
      if (got <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(got));
      std::size_t start = 0;
      // Parses each complete line; a partial line at the chunk's end stays in `buffer` (the erase
      // below keeps it) and is completed by the next read.
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto event =
            json::decode<agent_runtime::WorkerEvent>(std::string_view(buffer).substr(start, end - start));
        benchmark::DoNotOptimize(event.seq);
        ++count;
      }
      buffer.erase(0, start);
    }
    if (count != kLogEvents) state.SkipWithError("read fell short");
  }
}

void BM_WorkerStartupOverTheLog(benchmark::State& state) {
  // Climbs from live-events.jsonl past "runtime" and "agent" to the directory root, which
  // BenchWorker takes.
  const std::filesystem::path root = big_log().parent_path().parent_path().parent_path();
  for (auto _ : state) {
    bench::BenchWorker worker(root);
    // With UseManualTime, only the duration startup() returns is recorded, not the worker's
    // construction or teardown.
    state.SetIterationTime(std::chrono::duration<double>(worker.startup()).count());
  }
}

// Three iterations each, since every pass covers the whole million-event log.
BENCHMARK(BM_ReplayEveryEvent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplayTail100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReadAndParse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorkerStartupOverTheLog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
