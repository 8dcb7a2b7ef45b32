// Events from publish to 1, 10 and 100 attached clients (200-byte and 4 KiB payloads), against one
// thread writing the same frame bytes to as many bare Unix sockets. Each client must see every
// event exactly once and in order; the p99 of publish-to-receipt latency is reported.

#include "agent_runtime/event_log.hpp"
#include "bench_worker.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace zorvane;

constexpr std::size_t kEvents = 20000;

double now_wall_ms() { return agent_runtime::wall_ms(); }

// Reads frames until the event with seq `last`; checks order, keeps latencies.
struct Reader {
  util::UniqueFd fd;
  std::uint64_t next = 0;
  bool faulty = false;
  std::vector<double> latencies;

  void read_until(std::uint64_t last) {
    std::string buffer;
    char chunk[1 << 16];
    while (next <= last) {
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got <= 0) {
        faulty = true;
        return;
      }
      const double received = now_wall_ms();
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view frame(buffer.data() + start, end - start);
        const std::uint64_t seq = bench::frame_seq(frame);
        if (seq == 0) continue;  // the ready frame
        if (seq != next) faulty = true;
        next = seq + 1;
        latencies.push_back(received - bench::frame_server_ms(frame));
      }
      buffer.erase(0, start);
    }
  }
};

double p99(std::vector<double>& all) {
  if (all.empty()) return 0;
  const std::size_t at = all.size() * 99 / 100;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  return all[at];
}

void BM_WorkerFanout(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const auto payload = static_cast<std::size_t>(state.range(1));
  bench::BenchDir dir;
  bench::BenchWorker worker(dir.path());
  std::uint64_t last = 1;  // the ready status
  std::vector<Reader> readers(clients);
  for (Reader& reader : readers) {
    reader.fd = bench::connect_to(worker.socket());
    util::write_all(reader.fd.get(), "{\"type\":\"attach\",\"tail\":1}\n");
    reader.next = 1;
    reader.read_until(1);
  }
  std::vector<double> latencies;
  bool faulty = false;
  for (auto _ : state) {
    // The command is echoed by nothing; the burst follows the previous one.
    const std::uint64_t first = last + 1;
    last = first + kEvents - 1;
    std::vector<std::thread> threads;
    for (Reader& reader : readers) {
      reader.next = first;
      threads.emplace_back([&reader, last] { reader.read_until(last); });
    }
    worker.burst(kEvents, payload);
    for (std::thread& thread : threads) thread.join();
    for (Reader& reader : readers) {
      faulty = faulty || reader.faulty;
      latencies.insert(latencies.end(), reader.latencies.begin(), reader.latencies.end());
      reader.latencies.clear();
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = p99(latencies);
  state.counters["faulty"] = faulty ? 1 : 0;
}

void BM_BareSocketFanout(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const auto payload = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < kEvents; ++i) {
    agent_runtime::NumberedEvent event(
        i + 1, agent_runtime::RuntimeEvent{
                   agent_runtime::wall_ms(), "bench.event", {{"n", i}, {"text", std::string(payload, 'x')}}});
    frames.emplace_back(event.frame());
  }
  std::vector<std::pair<util::UniqueFd, util::UniqueFd>> pairs;
  for (std::size_t i = 0; i < clients; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    pairs.emplace_back(util::UniqueFd(fds[0]), util::UniqueFd(fds[1]));
  }
  std::size_t total = 0;
  for (const std::string& frame : frames) total += frame.size();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& pair : pairs) {
      threads.emplace_back([fd = pair.second.get(), total] {
        std::vector<char> chunk(1 << 16);
        std::size_t seen = 0;
        while (seen < total) {
          const ssize_t got = ::read(fd, chunk.data(), chunk.size());
          if (got <= 0) return;
          seen += static_cast<std::size_t>(got);
        }
      });
    }
    // One writer, one write per frame per socket, as a server without batching would.
    for (const std::string& frame : frames) {
      for (auto& pair : pairs) util::write_all(pair.first.get(), frame);
    }
    for (std::thread& thread : threads) thread.join();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Each worker case runs right before its bare case, so their ratio sees the same machine load.
int main(int argc, char** argv) {
  for (const int clients : {1, 10, 100}) {
    for (const int payload : {200, 4096}) {
      for (const auto& [name, run] :
           {std::pair{"BM_WorkerFanout", &BM_WorkerFanout}, std::pair{"BM_BareSocketFanout", &BM_BareSocketFanout}}) {
        benchmark::RegisterBenchmark(name, run)
            ->Args({clients, payload})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
