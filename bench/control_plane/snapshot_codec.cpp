// Encoding and decoding a daemon snapshot the size of a busy machine: 10,000 catalogued runs.

#include "control_plane/messages.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace zorvane::control_plane;
using namespace zorvane::vocabulary;

// Builds 8 runtimes (odd indices agents with an agent summary, even ones terminals), one active
// run and 10,000 catalogued runs. For run i, i % 3 == 0 leaves the status and the end time empty
// and i % 7 == 0 marks it Running, so about a third of the optional fields are absent and 1,429
// runs are active.
DaemonSnapshot big_snapshot() {
  DaemonSnapshot s;
  s.connection_id = "conn-6f1c2a";
  s.observed_at_ms = 1767225600123;
  s.catalog_revision = 4242;
  for (int i = 0; i < 8; ++i) {
    s.runtimes.push_back(RuntimeSummary{"rt-" + std::to_string(i), "Terminal " + std::to_string(i),
                                        i % 2 ? RuntimeKind::Agent : RuntimeKind::Terminal, RuntimeState::Running,
                                        "/home/dev/project",
                                        i % 2 ? std::optional(AgentSummary{"claude", "s-1"}) : std::nullopt});
  }
  s.active_runs.push_back(ActiveRunSummary{"active:ab12",
                                           std::nullopt,
                                           "run-1",
                                           "nightly",
                                           "ci",
                                           "2026-01-01T00:00:00+00:00",
                                           {ActiveAgentSummary{"a1", "builder", "nightly", "running"}}});
  // One 69-character root string shared by every run.
  const std::string root = "root:" + std::string(64, 'a');
  for (int i = 0; i < 10000; ++i) {
    // 100000 + i stays six digits for i below 10,000, so every id has the same length, from
    // ...-100000 to ...-109999.
    const std::string id = "20260101-000000-" + std::to_string(100000 + i);
    // Each name holds double quotes, so names are not plain words for the encoder.
    s.runs.push_back(CatalogRunSummary{id, "cat-" + std::to_string(i), id, "run \"" + std::to_string(i) + "\"",
                                       "group-a", i % 3 ? std::optional<std::string>("complete") : std::nullopt,
                                       "2026-01-01T00:00:00.123+00:00",
                                       i % 3 ? std::optional<std::string>("2026-01-01T01:00:00+00:00") : std::nullopt,
                                       root, "", i % 7 ? RunActivity::Inactive : RunActivity::Running});
  }
  return s;
}

// The snapshot is built once, outside the timed loop, so only encode_daemon_message is timed.
void BM_EncodeSnapshot(benchmark::State& state) {
  const DaemonMessage message{big_snapshot()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = encode_daemon_message(message);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput is the iteration count times the size of the last encoding.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSnapshot)->Unit(benchmark::kMillisecond);

void BM_DecodeSnapshot(benchmark::State& state) {
  // Encoded once with encode_snapshot, the counterpart of decode_snapshot, so each iteration times
  // only the decoding.
  const std::string text = encode_snapshot(big_snapshot());
  for (auto _ : state) {
    DaemonSnapshot s = decode_snapshot(text);
    benchmark::DoNotOptimize(s.runs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
