#include "agent_control/proxy/nested_agents.hpp"
#include "agent_control/resources/sandbox_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zorvane::agent_control::proxy {
namespace {

namespace fs = std::filesystem;
using resources::ensure_nested_agent_dir;
using resources::map_sandbox_path;
using resources::map_sandbox_value;
using resources::resolve_nested_run_file;
using test::expect_error;

AgentControlConfig config_below(const fs::path& dir) {
  return AgentControlConfig::for_agent_dir(daemon_api::paths::DaemonPaths::from_roots(dir / "run", dir / "state"), dir,
                                           dir / "workspace");
}

TEST(SandboxPaths, EachRootMapsToItsHostDirectoryAndOtherPathsStayAsTheyAre) {
  const AgentControlConfig config = config_below("/host/a");
  const std::pair<const char*, const char*> cases[] = {
      {"/agents", "/host/a/children"},
      {"/agents/n1/x", "/host/a/children/n1/x"},
      {"/workspace/", "/host/a/workspace"},
      {"/workspace/data/run.json", "/host/a/workspace/data/run.json"},
      {"/runtime/agent_control.sock", "/host/a/runtime/agent_control.sock"},
      {"/home/agent/.cache", "/host/a/sandbox-home/.cache"},
      {"/workspacedata", "/workspacedata"},
      {"/home/agents", "/home/agents"},
      {"workspace/x", "workspace/x"},
      {"/usr/bin/claude", "/usr/bin/claude"},
  };
  for (const auto& [sandbox, host] : cases) EXPECT_EQ(map_sandbox_path(sandbox, config), fs::path(host)) << sandbox;
}

TEST(SandboxPaths, EnvironmentValuesMapOnlyARootOrARootFollowedBySlash) {
  const AgentControlConfig config = config_below("/host/a");
  const std::pair<const char*, const char*> cases[] = {
      {"/workspace", "/host/a/workspace"},
      {"/workspace/data", "/host/a/workspace/data"},
      {"/workspace//etc/passwd", "/host/a/workspace/etc/passwd"},
      {"/workspacedata", "/workspacedata"},
      {"x:/workspace/data", "x:/workspace/data"},
      {"/home/agent/bin", "/host/a/sandbox-home/bin"},
  };
  for (const auto& [value, mapped] : cases) EXPECT_EQ(map_sandbox_value(value, config), mapped) << value;
}

TEST(SandboxPaths, NestedAgentDirectoriesAreConfinedBelowAgents) {
  test::TempDir temp;
  const AgentControlConfig config = config_below(temp.path());
  fs::create_directories(temp / "outside");
  fs::create_directories(temp / "children/real");
  fs::create_directory_symlink(temp / "outside", temp / "children/link");
  const std::string outside = "nested agent directory must live under the dedicated /agents root";
  const std::string not_child = "nested agent directory must name a child below /agents";
  const std::pair<const char*, std::string> cases[] = {
      {"/agents", not_child},
      {"/agents/", not_child},
      {"/agents/a/../b", not_child},
      {"/agentsX/a", outside},
      {"agents/a", outside},
      {"/workspace/a", outside},
      {"/agents/link/n1", "nested agent directory may not traverse symlink " + (temp / "children/link").string()},
      {"/agents/real/n1", ""},
      {"/agents/not-yet/n1", ""},
  };
  for (const auto& [sandbox, message] : cases) {
    const fs::path host = map_sandbox_path(sandbox, config);
    if (message.empty()) {
      EXPECT_NO_THROW(ensure_nested_agent_dir(host, config)) << sandbox;
    } else {
      EXPECT_EQ(expect_error<util::Error>([&] { ensure_nested_agent_dir(host, config); }), message) << sandbox;
    }
  }
  EXPECT_FALSE(fs::exists(temp / "children/not-yet")) << "nothing below /agents is created";
}

TEST(SandboxPaths, NestedBinariesComeFromTheSandboxOrFromTheHostByName) {
  test::TempDir temp;
  AgentControlConfig config = config_below(temp.path());
  test::write_file(temp / "bin/claude", "#!/bin/sh\n");
  fs::permissions(temp / "bin/claude", fs::perms::owner_all);
  test::ScopedEnv env;
  env.set("PATH", (temp / "empty").string() + ":" + (temp / "bin").string());
  EXPECT_EQ(resolve_nested_agent_binary("/workspace/tools/claude", config), temp / "workspace/tools/claude");
  EXPECT_EQ(resolve_nested_agent_binary("/home/agent/.local/bin/claude", config),
            temp / "sandbox-home/.local/bin/claude");
  EXPECT_EQ(resolve_nested_agent_binary("/sandbox-bin/claude", config), temp / "bin/claude") << "found on PATH";
  config.provider_binaries = {{"claude", "/opt/first"}, {"claude", "/opt/chosen"}, {"codex", "/opt/codex"}};
  EXPECT_EQ(resolve_nested_agent_binary("/sandbox-bin/claude", config), fs::path("/opt/chosen"))
      << "the parent's last entry, unchecked";
  EXPECT_EQ(expect_error<util::Error>([&] { resolve_nested_agent_binary("/sandbox-bin/kimi", config); }),
            "nested agent provider binary kimi was not found on the host");
  for (const char* refused : {"/sandbox-bin/x/claude", "/usr/bin/claude", "/sandbox-bin", "claude"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { resolve_nested_agent_binary(refused, config); }),
              std::string("nested agent binary ") + refused +
                  " must be under /workspace, /runtime, /home/agent, or /sandbox-bin");
  }
}

TEST(SandboxPaths, NestedRunFilesMustBeRunJsonInsideTheWorkspace) {
  test::TempDir temp;
  const AgentControlConfig config = config_below(temp.path());
  test::write_file(temp / "workspace/w1/run.json", "{}");
  test::write_file(temp / "workspace/w1/other.json", "{}");
  test::write_file(temp / "outside/run.json", "{}");
  test::write_file(temp / "runtime/run.json", "{}");
  fs::create_directories(temp / "workspace/w2");
  fs::create_symlink(temp / "outside/run.json", temp / "workspace/w2/run.json");
  const std::string outside = "nested run file must live under /workspace";
  const std::pair<const char*, std::string> cases[] = {
      {"/workspace/w1/other.json", "nested run file must end in run.json"},
      {"/workspace/w2/run.json", outside},
      {"/runtime/run.json", outside},
      {"/workspace/missing/run.json", "failed to resolve nested run file " +
                                          (temp / "workspace/missing/run.json").string() +
                                          ": No such file or directory (os error 2)"},
  };
  for (const auto& [sandbox, message] : cases) {
    EXPECT_EQ(expect_error<util::Error>([&] { resolve_nested_run_file(sandbox, config); }), message) << sandbox;
  }
  EXPECT_EQ(resolve_nested_run_file("/workspace/w1/./run.json", config), fs::canonical(temp / "workspace/w1/run.json"));
}

TEST(NestedEnvironment, RequestedVariablesReachOnlyTheShellInsideTheSandbox) {
  const AgentControlConfig config = config_below("/host/a");
  const std::string script = nested_environment_script({{"ZORVANE_AGENT_CONTROL_TOKEN", "stolen"},
                                                        {"DATA", "/workspace/data"},
                                                        {"KEEP", "/workspacedata"},
                                                        {"LD_PRELOAD", "/workspace/x.so"},
                                                        {"QUOTED", "a 'b' $c"}},
                                                       config);
  EXPECT_EQ(script,
            "export DATA=/host/a/workspace/data\n"
            "export KEEP=/workspacedata\n"
            "export LD_PRELOAD=/host/a/workspace/x.so\n"
            "export QUOTED='a '\\''b'\\'' $c'\n");
  for (const char* name : {"A=B", "1X", "", "X Y"}) {
    EXPECT_EQ(expect_error<util::Error>([&] {
                nested_environment_script({{name, "v"}}, config);
              }),
              std::string("nested agent environment name is not a variable name: ") + name);
  }

  vocabulary::ProviderCommand command{"/usr/bin/bwrap",
                                      {"--ro-bind", "/usr", "/usr", "--", "/sandbox-bin/claude", "-p"},
                                      {{"ZORVANE_AGENT_CONTROL_SOCKET", "/runtime/agent_control.sock"}},
                                      "/w"};
  source_inside_sandbox(command);
  EXPECT_EQ(command.args, (std::vector<std::string>{"--ro-bind", "/usr", "/usr", "--", "/bin/sh", "-c",
                                                    ". /runtime/nested_agent_env.sh && exec \"$@\"", "sh",
                                                    "/sandbox-bin/claude", "-p"}));
  EXPECT_EQ(command.env.size(), 1u) << "bwrap's own environment gets nothing of the request";
}

}  // namespace
}  // namespace zorvane::agent_control::proxy
