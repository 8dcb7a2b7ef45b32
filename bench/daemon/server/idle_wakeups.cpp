// What idle terminals cost the server that keeps them: 64 terminals whose programs wait for input
// (`cat`), nobody attached, nothing typed. Counts the server's wake-ups (context switches of all
// its threads, from /proc/<pid>/task/*/status) and its CPU time over a window, for the daemon and
// for a tmux server with 64 windows running the same program. One run is one round, the daemon
// then tmux (run it N times for paired rounds); each prints wake-ups per second and the share of
// one core. Goal: fewer than one daemon wake-up a second per ten idle terminals.
// ZORVANE_BENCH_TERMINALS sets the number of terminals (default 64), ZORVANE_BENCH_SECONDS the
// window (default 10); ZORVANE_BENCH_EXECUTABLE another build's executable to measure.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_sandbox.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace client = zorvane::daemon_api::client;
namespace fs = std::filesystem;

zorvane::bench::DaemonSandbox* g_daemon = nullptr;
// Time for fresh terminals to start their programs and settle before counting.
constexpr std::chrono::seconds kSettle{3};

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int number = value ? std::atoi(value) : 0;
  return number > 0 ? number : fallback;
}

int terminal_count() { return env_number("ZORVANE_BENCH_TERMINALS", 64); }
std::chrono::seconds window() { return std::chrono::seconds(env_number("ZORVANE_BENCH_SECONDS", 10)); }

struct Usage {
  unsigned long long switches = 0;   // voluntary and involuntary, every thread
  unsigned long long cpu_ticks = 0;  // user and system time of the whole process
};

unsigned long long field(const std::string& text, const std::string& name) {
  const std::size_t at = text.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + name.size() + 1));
}

Usage usage_of(pid_t pid) {
  Usage usage;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (const fs::directory_entry& task : fs::directory_iterator(proc / "task")) {
    std::ifstream in(task.path() / "status");
    std::stringstream text;
    text << in.rdbuf();
    usage.switches += field(text.str(), "voluntary_ctxt_switches") + field(text.str(), "nonvoluntary_ctxt_switches");
  }
  std::ifstream stat(proc / "stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  usage.cpu_ticks = user + system;
  return usage;
}

// Waits out the settling time, then counts over the window.
void measure(benchmark::State& state, pid_t pid) {
  std::this_thread::sleep_for(kSettle);
  const Usage before = usage_of(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window());
  const Usage after = usage_of(pid);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetIterationTime(seconds);
  state.counters["wakeups_per_s"] = static_cast<double>(after.switches - before.switches) / seconds;
  state.counters["core_percent"] = 100.0 * static_cast<double>(after.cpu_ticks - before.cpu_ticks) /
                                   static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  state.counters["terminals"] = terminal_count();
}

void BM_DaemonIdleTerminals(benchmark::State& state) {
  for (auto _ : state) {
    client::DaemonClient daemon = client::DaemonClient::connect(g_daemon->paths());
    const auto pid = static_cast<pid_t>(daemon.request(zorvane::daemon_api::protocol::method::Status{}).pid);
    std::vector<std::string> ids;
    for (int i = 0; i < terminal_count(); ++i) {
      ids.push_back(daemon
                        .request(zorvane::daemon_api::protocol::CreateTerminalRequest{g_daemon->root().string(), "idle",
                                                                                      "cat", 24, 80})
                        .runtime.runtime_id);
    }
    // The creating connection is closed first: nothing is attached while counting.
    daemon = client::DaemonClient::connect(g_daemon->paths());
    measure(state, pid);
    for (std::string& id : ids)
      daemon.request(
          zorvane::daemon_api::protocol::StopRequest{zorvane::daemon_api::protocol::StopRuntime{std::move(id)}});
  }
}

void BM_TmuxIdleTerminals(benchmark::State& state) {
  for (auto _ : state) {
    const std::string socket = (g_daemon->root() / "tmux.sock").string();
    const auto tmux = [&](std::vector<std::string> args) {
      zorvane::util::Output output = zorvane::util::Command("tmux")
                                         .args({"-u", "-S", socket, "-f", "/dev/null"})
                                         .args(args)
                                         .output_within(std::chrono::seconds(10));
      if (!output.status.success()) throw std::runtime_error("tmux failed: " + output.stderr_data);
      return output.stdout_data;
    };
    tmux({"new-session", "-d", "-x", "80", "-y", "24", "cat"});
    for (int i = 1; i < terminal_count(); ++i) tmux({"new-window", "-d", "cat"});
    const auto pid = static_cast<pid_t>(std::stoi(tmux({"display-message", "-p", "#{pid}"})));
    measure(state, pid);
    tmux({"kill-server"});
  }
}

BENCHMARK(BM_DaemonIdleTerminals)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TmuxIdleTerminals)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvane::bench::DaemonSandbox daemon;
  g_daemon = &daemon;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
