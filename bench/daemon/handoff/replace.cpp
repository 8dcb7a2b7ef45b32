// Time for `replace_daemon` to hand a daemon's live terminals to a new process of the same
// executable, from the request to the answer, with 0, 8 and 64 terminals. Each terminal runs a
// process that prints now and then, so readers are busy when they are parked.

#include "daemon/client/daemon_client.hpp"
#include "daemon/client/launcher.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "util/error.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace client = zorvane::daemon::client;
namespace protocol = zorvane::daemon::protocol;

// A daemon with `count` terminals in a private temporary directory, stopped with its terminals
// at the end.
class DaemonWithTerminals {
 public:
  explicit DaemonWithTerminals(int count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("ZORVANE_DAEMON_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("ZORVANE_DAEMON_STATE_DIR", (root_ / "state").c_str(), 1);
    ::setenv("ZORVANE_HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("ZORVANE_TEST_HANDOFF_FAIL");
    paths_.emplace(zorvane::daemon::paths::DaemonPaths::discover());
    client::ensure_with_executable(*paths_, ZORVANE_BIN_PATH);
    client::DaemonClient daemon = client::DaemonClient::connect(*paths_);
    for (int i = 0; i < count; ++i) {
      protocol::CreateTerminalRequest create{root_.string(), "bench", "while :; do date; sleep 1; done", 24, 80};
      daemon.create_terminal(create);
    }
  }

  ~DaemonWithTerminals() {
    try {
      client::DaemonClient::connect(*paths_).stop_daemon();
    } catch (const std::exception&) {
    }
    // The daemon saves its catalogues after answering; let it finish before the files go.
    for (int i = 0; i < 500 && std::filesystem::exists(paths_->socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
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
  std::optional<zorvane::daemon::paths::DaemonPaths> paths_;
};

void BM_ReplaceDaemon(benchmark::State& state) {
  DaemonWithTerminals daemon(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!daemon.replace(state)) break;
  }
  state.counters["terminals"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ReplaceDaemon)->Arg(0)->Arg(8)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
