#pragma once

// The command file runtime/start.sh that a terminal runs: it logs the agent process's start and
// end in the operation log and runs the agent's command line. Secret-like variables stay off
// every command line (argv is readable in /proc): their values live in runtime/start.env (0600),
// which the script reads, so a watchdog's respawn in an existing tmux session has them too.

#include "multiplexer/attach.hpp"
#include "multiplexer/target.hpp"
#include "vocabulary/provider_command.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::agent {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The values baked into the command file.
struct ProcessEventContext {
  std::string agent_name;
  std::string agent_kind;
  std::filesystem::path agent_dir;
  std::filesystem::path events_file;
  std::filesystem::path log_file;
  std::filesystem::path command_file;
  std::optional<multiplexer::MultiplexerTarget> terminal;
};

// A name whose ASCII upper case holds TOKEN, SECRET, PASSWORD, API_KEY or SESSION (a session id
// lets its holder act in the session).
bool is_secret_name(std::string_view name);
// The pairs that are not secret-like, in order: what may go on a multiplexer's command line.
EnvPairs public_pairs(const EnvPairs& env);

// "cd DIR && : "${TOKEN:?set TOKEN}" && env A='1' 'program' 'arg'...": secret-like values stay
// off every argument list; the agent inherits them from the environment the command file runs in
// (start.env exports them), and a missing one ends the script with "TOKEN: set TOKEN".
std::string command_spec_to_shell(const vocabulary::ProviderCommand& command);

// The command file's own env file beside it: runtime/start.env for start.sh, send.env for send.sh,
// so a send never replaces the secrets the running start reads.
std::filesystem::path command_env_file(const std::filesystem::path& command_file);

// The script's text.
std::string command_file_text(const std::string& shell_line, const ProcessEventContext& context);

// Writes the env file with the secret-like pairs of `env` as exports (mode 0600, never through a link; removed
// when there are none) and then the command file (mode 0700, complete before it appears), both
// atomically. Throws util::IoError, InvalidInput for a value holding a NUL byte.
void write_agent_command_file(const std::filesystem::path& command_file, const std::string& shell_line,
                              const ProcessEventContext& context, const EnvPairs& env);

}  // namespace zorvane::agent
