// Reading the active run registry file (10,000 registered runs and their history) with the
// record decoder, against parsing the same bytes into a nlohmann::json document.

#include "daemon_api/protocol/run.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace zorvane::daemon_api::protocol;

// The decode target, shaped like the registry file; ZORVANE_RECORD lists the fields the decoder
// fills, and only history is marked defaulted.
struct RunsFile {
  std::uint64_t revision = 0;
  std::unordered_map<std::string, RunDescriptor> runs;
  std::vector<std::string> order;
  std::vector<RunHistoryEntry> history;
  ZORVANE_RECORD(RunsFile, ZORVANE_FIELD(revision), ZORVANE_FIELD(runs), ZORVANE_FIELD(order),
                 ZORVANE_FIELD(history).defaulted())
};

// Rotates through the three RunTarget alternatives by i % 3, so each arm of the variant decoder
// sees about a third of the runs; e.g. i = 3 gives ProcessTarget{1003, 0} and i = 4 a TmuxTarget
// from "agents", "w4" and "%4".
RunTarget target_for(std::size_t i) {
  switch (i % 3) {
    case 0:
      return ProcessTarget{static_cast<std::uint32_t>(1000 + i), 0};
    case 1:
      return zorvane::multiplexer::MultiplexerTarget{
          zorvane::multiplexer::TmuxTarget{"agents", "w" + std::to_string(i), "%" + std::to_string(i)}};
    default:
      return RuntimeTarget{"0b6b1c2e-5a8d-4f3e-9c1a-" + std::to_string(100000000000 + i)};
  }
}

std::string runs_document(std::size_t count, zorvane::json::Writer::Layout layout) {
  RunsFile file;
  file.revision = count * 2;
  for (std::size_t i = 0; i < count; ++i) {
    // 58 'a' characters then 100000 + i keep every key distinct and, for i below 900000, the same
    // length; e.g. i = 7 ends in "100007".
    std::string active = "active:" + std::string(58, 'a') + std::to_string(100000 + i);
    std::string run_file = "/home/user/projects/world/runs/2026-01-01-run-" + std::to_string(i) + "/run.json";
    std::optional<std::string> parent;
    // Every fourth run (i = 3, 7, 11, ...) gets a parent, always the first run's key; order
    // already holds entries by i = 3, so front() is never called on an empty vector.
    if (i % 4 == 3) parent = file.order.front();
    file.runs.emplace(active, RunDescriptor{active, "run-" + std::to_string(i), run_file, target_for(i), parent});
    file.order.push_back(active);
    file.history.push_back(RunHistoryEntry{"run-" + std::to_string(i), run_file, 1767225600000 + i});
  }
  zorvane::json::Writer w(layout);
  zorvane::json::write(w, file);
  return w.take();
}

// Both statics are built on the first call, so building the two 10,000-run documents stays out of
// every timed loop, and both benchmarks read the same bytes.
const std::string& document(zorvane::json::Writer::Layout layout) {
  static const std::string pretty = runs_document(10000, zorvane::json::Writer::Layout::Pretty);
  static const std::string compact = runs_document(10000, zorvane::json::Writer::Layout::Compact);
  return layout == zorvane::json::Writer::Layout::Pretty ? pretty : compact;
}

void BM_RecordDecoder(benchmark::State& state) {
  const std::string& text = document(static_cast<zorvane::json::Writer::Layout>(state.range(0)));
  for (auto _ : state) {
    // Each iteration decodes into a fresh RunsFile, so the time includes building the map and
    // vectors, not only scanning.
    RunsFile file = zorvane::json::decode<RunsFile>(text);
    benchmark::DoNotOptimize(file);
  }
  // Counting the document's size per iteration makes the MB/s figure comparable with
  // BM_NlohmannDom on the same layout.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDom(benchmark::State& state) {
  const std::string& text = document(static_cast<zorvane::json::Writer::Layout>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 0: compact, 1: pretty (the state file's layout).
BENCHMARK(BM_RecordDecoder)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDom)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
