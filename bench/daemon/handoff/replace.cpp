// Time for `replace_daemon` to hand a daemon's live terminals to a new process of the same
// executable, from the request to the answer, with 0, 8 and 64 terminals. Each terminal's shell
// prints ten times a second with built-ins only (no process per line), so readers are busy when
// they are parked and the machine is not flooded with forks; goal: 64 under 0.5 s.
//
// And the daemon's stop, from the request until its process has ended, with 64 terminals of its
// own against 64 it took over in a replacement (each `sleep 600`, which ends at the first
// hangup); goal: the taken-over ones at most 1.2 times the own ones.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace client = zorvane::daemon_api::client;
namespace protocol = zorvane::daemon_api::protocol;

// A daemon with `count` terminals in a private temporary directory, stopped with its terminals
// at the end.
class DaemonWithTerminals {
 public:
  explicit DaemonWithTerminals(int count, const std::string& program = kPrinting) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("ZORVANE_DAEMON_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("ZORVANE_DAEMON_STATE_DIR", (root_ / "state").c_str(), 1);
    ::setenv("ZORVANE_HOME", (root_ / "home").c_str(), 1);
    // Terminals run login shells: an empty home, so the machine user's profile is not timed.
    std::filesystem::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("ZORVANE_TEST_HANDOFF_FAIL");
    // `read -t` with a fraction is bash's.
    ::setenv("SHELL", "/bin/bash", 1);
    paths_.emplace(zorvane::daemon_api::paths::DaemonPaths::discover());
    client::ensure_with_executable(*paths_, ZORVANE_BIN_PATH);
    client::DaemonClient daemon = client::DaemonClient::connect(*paths_);
    for (int i = 0; i < count; ++i) {
      protocol::CreateTerminalRequest create{root_.string(), "bench", program, 24, 80};
      daemon.request(create);
    }
  }

  ~DaemonWithTerminals() {
    try {
      client::DaemonClient::connect(*paths_).request(protocol::StopRequest{protocol::StopDaemon{}});
    } catch (const std::exception&) {
    }
    // The daemon saves its catalogues after answering; let it finish before the files go.
    for (int i = 0; i < 500 && std::filesystem::exists(paths_->socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static constexpr const char* kPrinting = "i=0; while :; do i=$((i+1)); echo tick $i; read -rt 0.1; done";

  // The daemon's pid, from its status.
  pid_t pid() {
    return static_cast<pid_t>(client::DaemonClient::connect(*paths_).request(protocol::method::Status{}).pid);
  }

  // Sends stop and waits until the process has ended (gone, or a zombie nobody reaps); the time
  // it took, or nothing after 60 s.
  std::optional<std::chrono::duration<double>> stop() {
    const pid_t daemon = pid();
    const auto start = std::chrono::steady_clock::now();
    client::DaemonClient::connect(*paths_).request(protocol::StopRequest{protocol::StopDaemon{}});
    while (zorvane::util::process_running(daemon)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::steady_clock::now() - start;
  }

  // One replacement; fails the benchmark on an error answer.
  bool replace(benchmark::State& state) {
    client::DaemonClient daemon = client::DaemonClient::connect(*paths_);
    protocol::ReplaceDaemonRequest request{protocol::kProtocolVersion, ZORVANE_VERSION, ZORVANE_BIN_PATH};
    const protocol::ResponseBody answer = daemon.exchange(protocol::RequestBody{request});
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&answer)) {
      state.SkipWithError(error->message.c_str());
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path root_;
  std::optional<zorvane::daemon_api::paths::DaemonPaths> paths_;
};

void BM_ReplaceDaemon(benchmark::State& state) {
  DaemonWithTerminals daemon(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!daemon.replace(state)) break;
  }
  state.counters["terminals"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ReplaceDaemon)->Arg(0)->Arg(8)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the daemon started its 64 terminals; 1: it took them over in a replacement.
void BM_StopDaemon(benchmark::State& state) {
  const bool imported = state.range(0) == 1;
  for (auto _ : state) {
    DaemonWithTerminals daemon(64, "sleep 600");
    if (imported && !daemon.replace(state)) break;
    const auto took = daemon.stop();
    if (!took) {
      state.SkipWithError("the daemon still ran 60 s after its stop");
      break;
    }
    state.SetIterationTime(took->count());
  }
  state.counters["imported"] = imported ? 1 : 0;
}

BENCHMARK(BM_StopDaemon)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
