// A terminal agent's start, from the call to its "started" report, against a bare
// `tmux new-session -d` of the same command file on the same private server, in one run. Both go
// through the tests' tmux wrapper; the agent is the Claude stand-in, found through an explicit
// path (its resolution still asks it for its version).

#include "agent/start.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace zorvane;

// One private tmux server, the stand-in programs first on PATH and a private HOME, for the whole
// run; each case's time is kept for the ratio.
struct Setting {
  test::TempDir temp;
  test::Multiplexers mux;
  test::StandInPrograms stand_ins{{"claude"}};
  test::ScopedEnv env;
  std::optional<fs::path> command_file;
  int starts = 0;

  Setting() {
    for (const auto& [name, value] : mux.env(stand_ins.path())) env.set(name, value);
    for (const auto& [name, value] : stand_ins.env()) {
      if (name != "PATH") env.set(name, value);
    }
    env.set("HOME", (temp.path() / "home").string())
        .set("CLAUDE_CODE_OAUTH_TOKEN", "token-for-benchmarks")
        .set("ZORVANE_CLAUDE_RECOVERY", "0")
        .unset("CLAUDE_CONFIG_DIR");
  }

  agent::StartedAgent start_agent() {
    const std::string name = "bench-" + std::to_string(++starts);
    agent::AgentStartOptions options;
    options.provider = "claude";
    options.name = name;
    options.dir = temp.path() / "agents" / name;
    options.model = "sonnet";
    options.permission_mode = "bypassPermissions";
    options.initial_prompt = "Begin.";
    options.system_prompt = "You are a benchmark.";
    options.auto_continue_prompt = "Continue.";
    options.multiplexer = "tmux";
    options.terminal_session = name;
    options.binary = (stand_ins.bin() / "claude").string();
    options.install = vocabulary::InstallPolicy::Never;
    return agent::start_agent(options);
  }

  void bare_session() {
    const std::string name = "bare-" + std::to_string(++starts);
    util::Command(mux.bin() / "tmux").args({"new-session", "-d", "-s", name, command_file->string()}).output();
  }
};

Setting& setting() {
  static Setting shared;
  return shared;
}

void BM_BareNewSession(benchmark::State& state) {
  Setting& s = setting();
  if (!s.command_file) s.command_file = s.start_agent().command_file;
  for (auto _ : state) s.bare_session();
}

void BM_AgentStart(benchmark::State& state) {
  Setting& s = setting();
  for (auto _ : state) s.start_agent();
}

BENCHMARK(BM_BareNewSession)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
