// Finding an agent program under the policy "never" against what a shell does to find one and
// ask its version (a PATH walk, then one `--version` run of the same program). Each resolution
// should cost about one version run: each canonical path is probed once, not once in discovery
// and again in the final check.

#include "provider/installation/resolution.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvane;

const char* const kKinds[] = {"claude", "codex", "kimi"};
const char* const kVersions[] = {"2.1.116", "0.46.0", "1.3.0"};

// A private HOME and program home, and a PATH of 20 folders whose last holds the stand-ins.
class Setting {
 public:
  Setting() {
    char pattern[] = "/tmp/zorvane-bench-provider.XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::string path;
    for (int i = 0; i < 20; ++i) {
      const fs::path folder = root_ / ("path" + std::to_string(i));
      fs::create_directories(folder);
      path += (i ? ":" : "") + folder.string();
    }
    const fs::path stand_ins = fs::path(ZORVANE_SOURCE_DIR) / "tests" / "provider" / "stand_ins";
    for (const char* kind : kKinds) fs::create_symlink(stand_ins / kind, root_ / "path19" / kind);
    // The stand-ins start through env and python3; keep those reachable after the 20 folders.
    path += ":/usr/bin:/bin";
    fs::create_directories(root_ / "home");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("ZORVANE_HOME", (root_ / "zorvane").c_str(), 1);
    ::unsetenv("STANDIN_LOG");
    ::unsetenv("STANDIN_MODE");
  }
  ~Setting() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

Setting& setting() {
  static Setting instance;
  return instance;
}

void BM_ResolveNever(benchmark::State& state) {
  setting();
  const std::string kind = kKinds[state.range(0)];
  const std::optional<std::string> version =
      state.range(1) ? std::optional<std::string>(kVersions[state.range(0)]) : std::nullopt;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        provider::installation::resolve_provider_binary(kind, std::nullopt, version, vocabulary::InstallPolicy::Never));
  }
  state.SetLabel(kind + (version ? " pinned" : ""));
}
BENCHMARK(BM_ResolveNever)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// `command -v NAME` and `NAME --version`.
void BM_CommandVThenVersion(benchmark::State& state) {
  setting();
  const std::string kind = kKinds[state.range(0)];
  for (auto _ : state) {
    std::optional<fs::path> found;
    const std::string path = std::getenv("PATH");
    std::size_t start = 0;
    while (!found) {
      const std::size_t colon = path.find(':', start);
      const fs::path candidate = fs::path(path.substr(start, colon - start)) / kind;
      struct stat info;
      if (::stat(candidate.c_str(), &info) == 0 && (info.st_mode & 0111)) found = candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    util::Command command(*found);
    command.arg("--version");
    benchmark::DoNotOptimize(command.output());
  }
  state.SetLabel(kind);
}
BENCHMARK(BM_CommandVThenVersion)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
