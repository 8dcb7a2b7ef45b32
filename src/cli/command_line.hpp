/*
 * Declares the records a parsed command line is stored in, and the two functions that describe and
 * parse it. Cli holds at most one subcommand from the Command variant, plus the WorldArgs of the
 * default run. Each subcommand has its own value struct. Those with sub-subcommands (runs, auth,
 * daemon) hold a variant with one record per choice. Every record defaults operator==, so two
 * parse results compare field by field. parse_command_line yields either a Cli or an Exit, and
 * root_command reads ZORVANE_CONTROL_URL while building the tree.
 */
#pragma once

// The zorvane command line: the command tree, and the records it is read into.

#include "cli/args/parser.hpp"
#include "provider/install_policy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::cli {

// Paths are kept as the bytes the operating system gave; they need not be UTF-8.
using PathArg = std::string;

// Settings for the default world run, kept in Cli::world. Unless changed, it runs on the current
// directory and port 8080, with recording and sandbox off and agent installation set to Prompt.
struct WorldArgs {
  PathArg path = ".";
  std::uint16_t port = 8080;
  bool record = false;
  // Each optional field here starts empty, so a default WorldArgs names no directories, agent,
  // model or terminal.
  std::optional<PathArg> record_dir;
  std::optional<PathArg> run_dir;
  std::optional<PathArg> resume;
  std::optional<std::string> agent;
  std::optional<std::string> agent_name;
  std::optional<std::string> model;
  std::optional<std::string> agent_version;
  vocabulary::InstallPolicy agent_install = vocabulary::InstallPolicy::Prompt;
  std::optional<PathArg> agent_dir;
  std::optional<std::string> multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  bool sandbox = false;
  bool operator==(const WorldArgs&) const = default;
};

struct AppArgs {
  PathArg root;
  // Port starts at 0, and root and host start empty. A default-constructed AppArgs carries no
  // address of its own.
  std::uint16_t port = 0;
  std::string host;
  bool no_open = false;
  bool operator==(const AppArgs&) const = default;
};
struct DesktopArgs {
  PathArg root;
  bool operator==(const DesktopArgs&) const = default;
};
struct StatusArgs {
  bool verbose = false;
  bool json = false;
  bool operator==(const StatusArgs&) const = default;
};
struct CloudArgs {
  std::string origin;
  bool operator==(const CloudArgs&) const = default;
};
struct LoginArgs {
  CloudArgs cloud;
  bool operator==(const LoginArgs&) const = default;
};
struct LogoutArgs {
  bool operator==(const LogoutArgs&) const = default;
};
struct ConnectArgs {
  std::optional<std::string> name;
  CloudArgs cloud;
  bool operator==(const ConnectArgs&) const = default;
};
struct DisconnectArgs {
  bool operator==(const DisconnectArgs&) const = default;
};

struct RunsAdd {
  PathArg path;
  bool operator==(const RunsAdd&) const = default;
};
struct RunsRemove {
  PathArg path;
  bool operator==(const RunsRemove&) const = default;
};
struct RunsList {
  bool json = false;
  bool operator==(const RunsList&) const = default;
};
struct RunsArgs {
  // Holds exactly one of add, remove or list. A default-constructed RunsArgs holds RunsAdd with an
  // empty path, because std::variant takes its first alternative.
  std::variant<RunsAdd, RunsRemove, RunsList> command;
  bool operator==(const RunsArgs&) const = default;
};

// Claude is the only enumerator, which is why AuthAddArgs defaults to it.
enum class AuthProvider : std::uint8_t { Claude };
struct AuthAddArgs {
  AuthProvider provider = AuthProvider::Claude;
  std::optional<std::string> email;
  bool operator==(const AuthAddArgs&) const = default;
};
struct AuthListArgs {
  bool json = false;
  bool operator==(const AuthListArgs&) const = default;
};
struct AuthArgs {
  // Defaults to AuthAddArgs, the first alternative, with no email.
  std::variant<AuthAddArgs, AuthListArgs> command;
  bool operator==(const AuthArgs&) const = default;
};

struct ClaudeArgs {
  PathArg path;
  std::optional<std::string> name;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install = vocabulary::InstallPolicy::Prompt;
  bool operator==(const ClaudeArgs&) const = default;
};

struct ListArgs {
  bool json = false;
  bool operator==(const ListArgs&) const = default;
};
struct TerminalArgs {
  std::optional<std::string> name;
  PathArg cwd;
  bool detach = false;
  // The remaining words, kept in their given order. The type allows the list to be empty.
  std::vector<std::string> command;
  bool operator==(const TerminalArgs&) const = default;
};
struct AttachArgs {
  std::string target;
  bool read_only = false;
  bool operator==(const AttachArgs&) const = default;
};
struct StopArgs {
  std::string target;
  bool operator==(const StopArgs&) const = default;
};

struct DaemonEnsure {
  bool operator==(const DaemonEnsure&) const = default;
};
struct DaemonStatus {
  bool operator==(const DaemonStatus&) const = default;
};
struct DaemonReplaceArgs {
  // All three fields are optional, so a replace record may carry none of them.
  std::optional<std::uint16_t> expected_protocol;
  std::optional<std::string> expected_version;
  std::optional<std::string> import_executable;
  bool operator==(const DaemonReplaceArgs&) const = default;
};
struct DaemonStop {
  bool operator==(const DaemonStop&) const = default;
};
struct DaemonServe {
  bool operator==(const DaemonServe&) const = default;
};
struct DaemonArgs {
  // Five alternatives. Default construction yields DaemonEnsure, the first one.
  std::variant<DaemonEnsure, DaemonStatus, DaemonReplaceArgs, DaemonStop, DaemonServe> command;
  bool operator==(const DaemonArgs&) const = default;
};

struct DaemonHandoffImportArgs {
  PathArg socket;
  std::string token;
  bool operator==(const DaemonHandoffImportArgs&) const = default;
};
struct AgentSessionWorkerArgs {
  std::string session_id;
  bool operator==(const AgentSessionWorkerArgs&) const = default;
};
struct FileWatcherWorkerArgs {
  PathArg root;
  bool operator==(const FileWatcherWorkerArgs&) const = default;
};

// The eighteen subcommands, in their fixed order.
using Command = std::variant<AppArgs, DesktopArgs, StatusArgs, LoginArgs, LogoutArgs, ConnectArgs, DisconnectArgs,
                             RunsArgs, AuthArgs, ClaudeArgs, ListArgs, TerminalArgs, AttachArgs, StopArgs, DaemonArgs,
                             DaemonHandoffImportArgs, AgentSessionWorkerArgs, FileWatcherWorkerArgs>;

// The successful result of parse_command_line. world is a plain member beside the optional
// command, so it exists with its defaults even when a subcommand was chosen.
struct Cli {
  std::optional<Command> command;  // absent: the default world run
  WorldArgs world;
};

// The hosted service's origin when neither --origin nor ZORVANE_CONTROL_URL says otherwise.
inline constexpr const char* kDefaultControlOrigin = "https://app.zorvane.dev";

// The root command description. Reads ZORVANE_CONTROL_URL (the default of --origin).
args::Command root_command();

// Parses the words after the program name. An Exit carries what to print and the status.
std::variant<Cli, args::Exit> parse_command_line(const std::vector<std::string>& words);

}  // namespace zorvane::cli
