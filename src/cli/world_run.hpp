#pragma once

// The default world run: find the world (a folder or a GitHub folder URL), start its server as
// a recorded run registered with the daemon, optionally join an agent, wait for the world to end,
// record the outcome and hand back its exit status. Lines for the user go to standard error.

#include "vocabulary/install_policy.hpp"
#include "world/config.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::cli {

struct WorldRunOptions {
  std::filesystem::path path = ".";
  std::uint16_t port = 8080;
  bool record = false;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> run_dir;
  std::optional<std::filesystem::path> resume;
  std::optional<std::string> agent;
  std::optional<std::string> agent_name;
  std::optional<std::string> model;
  std::optional<std::string> agent_version;
  vocabulary::InstallPolicy agent_install = vocabulary::InstallPolicy::Prompt;
  std::optional<std::filesystem::path> agent_dir;
  std::optional<std::string> multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  bool sandbox = false;
};

// The system prompt an agent of the world run gets; its ${...} placeholders stay as written.
extern const std::string_view kWorldAgentSystemPrompt;

// What the agent start gives back for the user.
struct StartedCliAgent {
  std::filesystem::path dir;
  std::string attach_command;
};

// Starts the agent of a world run: joins it to the world and starts it as a terminal agent (the
// directory <run dir>/agents/<slug> unless --agent-dir names one). Throws util::Error; with
// --sandbox "the world capability proxy is not available yet in this build".
StartedCliAgent start_cli_agent(const world::WorldConfig& config, const WorldRunOptions& options,
                                const std::filesystem::path& run_dir, const std::filesystem::path& run_file,
                                const std::string& world_url);

// The agent's name as a folder and run name: ASCII letters (lower case) and digits, every other
// run of characters one "-", none at either end ("My Agent #2" gives "my-agent-2").
std::string agent_slug(const std::string& name);

// Runs the world to its end; returns the exit status. Errors before the world starts end the
// process through util::exit_error. Once the world runs, an interrupt from the terminal is
// left to the world (this process ignores SIGINT) and the run records how the world ended.
int run_default_world(const WorldRunOptions& options);

}  // namespace zorvane::cli
