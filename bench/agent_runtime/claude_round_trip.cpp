// A worker's start, from its spawn to its ready frame. And a stream-JSON turn of the Claude
// stand-in (tests/provider/stand_ins/claude) with 1 and 50 text deltas: from send_message on the
// worker socket to that turn's last status on the attached client, the worker being the shipped
// executable running the Claude runtime; against the same stand-in answering the same user line
// over a bare pipe, from the write to its result line. Reports p50 and p99 of each; the goal is a
// round trip through the worker of at most 3 times the bare exchange, at a session's first turn
// and its 2,000th alike (BM_WorkerTurnAt/N against BM_BarePipeTurnAt/N: 50 turns from turn N on).
// worker_switches_per_turn counts the context switches of the worker's threads over the turns.

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/socket_path.hpp"
#include "bench_worker.hpp"
#include "provider/claude/claude_agent.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

using namespace zorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kTurns = 200;
// Turns measured from a given turn of a session on.
constexpr int kTurnsAt = 50;

// The executable measured: ZORVANE_BENCH_EXECUTABLE runs another build (a before-and-after
// comparison), the build's own otherwise.
std::string zorvane_executable() {
  const char* other = std::getenv("ZORVANE_BENCH_EXECUTABLE");
  return other ? other : ZORVANE_BIN_PATH;
}

fs::path stand_in() { return fs::path(ZORVANE_SOURCE_DIR) / "tests" / "provider" / "stand_ins" / "claude"; }

// The prompt "deltas N" is answered with N text deltas of 8 characters.
void write_scenario(const fs::path& path) {
  nlohmann::json turns;
  for (const int deltas : {1, 50}) {
    turns["deltas " + std::to_string(deltas)] = {{{"text", std::string(8 * deltas, 'x')}, {"deltas", deltas}}};
  }
  std::ofstream(path) << nlohmann::json{{"turns", turns}}.dump();
}

// The stand-in's surroundings, in the environment that the worker and the bare child inherit.
class StandInFolder {
 public:
  StandInFolder() {
    fs::create_directories(dir_.path() / "workspace");
    fs::create_directories(dir_.path() / "claude");
    write_scenario(dir_.path() / "scenario.json");
    ::setenv("STANDIN_CLAUDE_SCENARIO", (dir_.path() / "scenario.json").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir_.path() / "claude").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::unsetenv("STANDIN_LOG");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  bench::BenchDir dir_;
};

std::vector<std::string> stream_json_args() {
  return {"--session-id",
          "bench-session",
          "--output-format",
          "stream-json",
          "--verbose",
          "--input-format",
          "stream-json",
          "--include-partial-messages",
          "--permission-prompt-tool",
          "stdio"};
}

std::string user_line(const std::string& text) {
  return nlohmann::json{{"type", "user"},
                        {"message", {{"role", "user"}, {"content", text}}},
                        {"parent_tool_use_id", nullptr},
                        {"session_id", "default"}}
             .dump() +
         "\n";
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> all) {
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

void report(benchmark::State& state, const std::vector<double>& latencies) {
  const Percentiles p = percentiles(latencies);
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
}

// Reads lines from a descriptor until one contains `needle`; false at the end of the stream or
// when nothing comes for 10 s.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool until(std::string_view needle) {
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const bool found = std::string_view(buffer_).substr(0, end).find(needle) != std::string_view::npos;
        buffer_.erase(0, end + 1);
        if (found) return true;
      }
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) <= 0) return false;
      char chunk[1 << 16];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A write to a worker that may have ended: false then (SIGPIPE is ignored).
bool sent_whole(int fd, const std::string& line) {
  try {
    util::write_all(fd, line);
    return true;
  } catch (const util::IoError&) {
    return false;
  }
}

// The context switches of every thread of process `pid` so far; 0 once it cannot be read.
std::uint64_t context_switches(std::uint32_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator task(fs::path("/proc") / std::to_string(pid) / "task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream status(task->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

// The worker's pid from its worker.json; 0 when it cannot be read.
std::uint32_t worker_pid(const agent_runtime::AgentRuntimeSpec& spec) {
  try {
    return agent_runtime::lifecycle::read_worker_metadata(spec.runtime_dir / agent_runtime::kWorkerMetadataFile, "")
        .pid;
  } catch (const util::Error&) {
    return 0;
  }
}

// A structured Claude session on the stand-in, its agent folder `agent`.
agent_runtime::AgentRuntimeSpec session_spec(const StandInFolder& folder, const fs::path& agent) {
  provider::AgentContext context;
  context.paths = {folder.path() / "workspace",  agent / "runtime" / "system_prompt.md",
                   agent / "manifest.json",      agent / "session",
                   agent / "transcripts",        agent / "runtime",
                   agent / "logs" / "agent.log", agent / "home"};
  context.paths.create_dirs();
  context.settings.structured = true;
  context.settings.permission_mode = "default";
  agent_runtime::AgentRuntimeSpec spec;
  spec.session_id = "bench";
  spec.provider = "claude";
  spec.agent_dir = agent;
  spec.workspace_dir = context.paths.workspace_dir;
  spec.runtime_dir = context.paths.runtime_dir;
  spec.manifest_file = context.paths.manifest_file;
  spec.provider_home_dir = context.paths.agent_home_dir;
  spec.command = *provider::claude::ClaudeAgent(stand_in().string()).structured_start(context);
  return spec;
}

// A worker launched for the session and a client attached to it that has read the ready frame.
struct AttachedWorker {
  util::UniqueFd client;
  Lines lines;
};

// Skips the benchmark with the reason and gives nothing when the worker fails to start or answer.
std::optional<AttachedWorker> launch_and_attach(benchmark::State& state, const agent_runtime::AgentRuntimeSpec& spec) {
  const std::atomic<bool> stop = false;
  try {
    agent_runtime::lifecycle::launch_worker({zorvane_executable(), {"agent-session-worker"}}, spec, stop,
                                            [](std::string_view) {});
  } catch (const util::Error& error) {
    state.SkipWithError(error.what());
    return std::nullopt;
  }
  util::UniqueFd client = bench::connect_to(agent_runtime::socket_path(spec.agent_dir));
  util::write_all(client.get(), "{\"type\":\"attach\",\"tail\":0}\n");
  Lines lines(client.get());
  if (!lines.until("\"ready\"")) {
    state.SkipWithError("no ready frame");
    return std::nullopt;
  }
  return AttachedWorker{std::move(client), std::move(lines)};
}

// One send_message turn of `prompt` through the worker, to the session's next idle status; false
// when the worker stopped answering.
bool worker_turn(AttachedWorker& worker, int n, const std::string& prompt) {
  const std::string command =
      nlohmann::json{{"type", "send_message"}, {"message_id", "m" + std::to_string(n)}, {"text", prompt}}.dump() + "\n";
  return sent_whole(worker.client.get(), command) && worker.lines.until(R"("status":"idle")");
}

// Turns from `first` on (the session having made the turns before it first, unmeasured), each
// answered with `deltas` text deltas: a turn must cost the same late in a long session as early.
void measure_worker_turns(benchmark::State& state, std::int64_t deltas, std::int64_t first) {
  ::signal(SIGPIPE, SIG_IGN);
  StandInFolder folder;
  const fs::path agent = folder.path() / "agent";
  const agent_runtime::AgentRuntimeSpec spec = session_spec(folder, agent);
  std::optional<AttachedWorker> worker = launch_and_attach(state, spec);
  if (!worker) return;
  const std::uint32_t pid = worker_pid(spec);
  worker->lines.until(R"("status":"idle")");  // the one event replayed: the session's ready status
  const std::string prompt = "deltas " + std::to_string(deltas);
  int n = 0;
  bool ended = false;
  while (!ended && n + 1 < first) ended = !worker_turn(*worker, ++n, prompt);
  std::vector<double> latencies;
  const std::uint64_t switches_before = context_switches(pid);
  for (auto _ : state) {
    // A worker that ended leaves the remaining iterations empty; "turns" says how many ran.
    if (ended) continue;
    const auto sent = std::chrono::steady_clock::now();
    if (!worker_turn(*worker, ++n, prompt)) {
      std::fprintf(stderr, "the worker stopped answering after %d turns\n", n - 1);
      ended = true;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  state.counters["turns"] = static_cast<double>(latencies.size());
  // Every thread's switches in the worker, the turns' share: thread hops a turn makes.
  if (!latencies.empty()) {
    state.counters["worker_switches_per_turn"] =
        static_cast<double>(context_switches(pid) - switches_before) / static_cast<double>(latencies.size());
  }
  report(state, latencies);
  agent_runtime::lifecycle::stop_worker(agent, 5s);
}

void BM_WorkerRoundTrip(benchmark::State& state) { measure_worker_turns(state, state.range(0), 1); }

// The 1-delta turn from turn `range(0)` of one session on.
void BM_WorkerTurnAt(benchmark::State& state) { measure_worker_turns(state, 1, state.range(0)); }

// Bare turns from `first` on, the stand-in having answered the turns before it first.
void measure_bare_turns(benchmark::State& state, std::int64_t deltas, std::int64_t first) {
  StandInFolder folder;
  util::Child child = util::Command(stand_in())
                          .args(stream_json_args())
                          .current_dir(folder.path() / "workspace")
                          .set_stdin(util::Stdio::piped())
                          .set_stdout(util::Stdio::piped())
                          .kill_on_drop(util::KillOnDrop::Process)
                          .spawn();
  const int in = child.stdin_pipe().get();
  Lines lines(child.stdout_pipe().get());
  util::write_all(in, R"({"type":"control_request","request_id":"i","request":{"subtype":"initialize","hooks":null}})"
                      "\n");
  lines.until("control_response");
  const std::string line = user_line("deltas " + std::to_string(deltas));
  for (std::int64_t n = 1; n < first; ++n) {
    util::write_all(in, line);
    if (!lines.until(R"("type": "result")")) {
      state.SkipWithError("the stand-in ended");
      return;
    }
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto sent = std::chrono::steady_clock::now();
    util::write_all(in, line);
    if (!lines.until(R"("type": "result")")) {
      state.SkipWithError("the stand-in ended");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  state.counters["turns"] = static_cast<double>(latencies.size());
  report(state, latencies);
}

void BM_BarePipeRoundTrip(benchmark::State& state) { measure_bare_turns(state, state.range(0), 1); }

// The 1-delta bare turn from turn `range(0)` on: the stand-in's own cost late in a session.
void BM_BarePipeTurnAt(benchmark::State& state) { measure_bare_turns(state, 1, state.range(0)); }

// A worker from its spawn to the ready frame on its socket: the executable's start-up, the
// session's set-up and the stand-in's start.
void BM_WorkerSpawnToReady(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  StandInFolder folder;
  int n = 0;
  for (auto _ : state) {
    const fs::path agent = folder.path() / ("agent" + std::to_string(++n));
    const agent_runtime::AgentRuntimeSpec spec = session_spec(folder, agent);
    const auto start = std::chrono::steady_clock::now();
    if (!launch_and_attach(state, spec)) return;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    agent_runtime::lifecycle::stop_worker(agent, 5s);
  }
}

BENCHMARK(BM_WorkerSpawnToReady)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WorkerRoundTrip)->Arg(1)->Arg(50)->Iterations(kTurns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerTurnAt)
    ->Arg(1)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(kTurnsAt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BarePipeRoundTrip)->Arg(1)->Arg(50)->Iterations(kTurns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePipeTurnAt)->Arg(1)->Arg(2000)->Iterations(kTurnsAt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
