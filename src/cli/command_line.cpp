/*
 * Defines the whole command tree and turns a parsed line into a Cli record. root_command builds
 * the spec fresh on each call, and converters attached to the arguments check values while the
 * line is parsed. parse_command_line runs args::parse, then read_command reads the chosen
 * subcommand, and read_world reads the root's own arguments whether or not a subcommand was given.
 * Readers consume values with take_one and take_all and rely on the converters having already
 * refused bad numbers and policies. A ReadError from any reader becomes a usage exit laid out by
 * reading_error.
 */
#include "cli/command_line.hpp"

#include "utf8/utf8.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace zorvane::cli {

namespace {

using args::Arg;
using args::Matches;

// ---- value conversions ------------------------------------------------------------------

std::optional<std::string> text_value(const std::string& v) {
  // Attached to every text argument. A returned string is the refusal message, and nullopt accepts
  // the value.
  if (!utf8::is_valid(v)) return "invalid UTF-8 was detected in one or more arguments";
  return std::nullopt;
}

std::optional<std::string> u16_value(const std::string& v) {
  // Only plain decimal text passes. "80x" fails the end-pointer check as an invalid digit, a value
  // past long long fails as out of range, and "-1" parses but is refused as "-1 is not in
  // 0..=65535".
  if (v.empty()) return "cannot parse integer from empty string";
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || p != v.data() + v.size()) return "invalid digit found in string";
  if (n < 0 || n > 65535) return v + " is not in 0..=65535";
  return std::nullopt;
}

std::optional<std::string> install_policy_value(const std::string& v) {
  // The string alternative of install_policy_from_str is the error. The parsed policy is dropped
  // here, and policy() parses the text again while reading.
  auto r = provider::install_policy_from_str(v);
  if (auto* message = std::get_if<std::string>(&r)) return *message;
  return std::nullopt;
}

// Wrappers let the tree read as text(...), u16(...) and so on. path adds no converter, only the
// flag that refuses an empty value.
Arg text(Arg a) { return std::move(a).with_converter(text_value); }
Arg path(Arg a) { return std::move(a).as_path(); }
Arg u16(Arg a) { return std::move(a).with_converter(u16_value); }
Arg install_policy(Arg a) { return std::move(a).with_converter(install_policy_value); }

// ---- the command tree ------------------------------------------------------------------

args::Command command(std::string name, std::string about, std::vector<Arg> arguments = {}) {
  args::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(arguments);
  return c;
}

args::Command nested_required(args::Command c, std::vector<args::Command> subcommands) {
  c.subcommands = std::move(subcommands);
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

args::Command hidden(args::Command c) {
  c.hidden = true;
  return c;
}

// The default is read from the environment when the spec is built, so login and connect each get a
// freshly read value.
Arg origin_arg() {
  const char* env = std::getenv("ZORVANE_CONTROL_URL");
  return text(Arg::option("origin", "ORIGIN"))
      .with_default(env ? env : kDefaultControlOrigin)
      .with_help("Override the hosted Zorvane origin (development only)")
      .as_hidden();
}

std::vector<args::Command> subcommands() {
  std::vector<args::Command> out;
  // Option and flag ids with underscores get hyphenated long names from long_name_of, so "no_open"
  // is typed as --no-open but read back by the id "no_open".
  out.push_back(command("app", "Serve the Zorvane web app (run explorer, world viewer, agent panel)",
                        {path(Arg::positional("root", "ROOT")).with_default(".").with_help("Workspace root shown by the app Explorer"),
                         u16(Arg::option("port", "PORT"))
                             .with_short('p')
                             .with_default("4400")
                             .with_help("Preferred port; tries subsequent ports when it is already in use"),
                         text(Arg::option("host", "HOST")).with_default("127.0.0.1"),
                         Arg::flag("no_open").with_help("Do not open the browser after starting")}));
  out.push_back(command("desktop", "Open the Zorvane desktop app for a workspace folder",
                        {path(Arg::positional("root", "ROOT")).with_default(".").with_help("Workspace root opened by the desktop workbench")}));
  out.push_back(command("status", "Show connection, agents, terminals, and runs",
                        {Arg::flag("verbose").with_short('v').with_help("Show connection and local service diagnostics"),
                         Arg::flag("json").with_help("Print status as JSON")}));
  out.push_back(command("login", "Sign in to Zorvane", {origin_arg()}));
  out.push_back(command("logout", "Sign out of Zorvane"));
  out.push_back(command("connect", "Connect this Zorvane installation to your account",
                        {text(Arg::option("name", "NAME")).with_help("Name shown for this installation in the app"), origin_arg()}));
  out.push_back(command("disconnect", "Disconnect this Zorvane installation"));
  out.push_back(nested_required(
      command("runs", "Manage folders indexed as Zorvane run history"),
      {command("add", "Add and index a folder containing run.json manifests", {path(Arg::positional("path", "PATH")).as_required()}),
       command("remove", "Remove a previously added run folder", {path(Arg::positional("path", "PATH")).as_required()}),
       command("list", "List indexed run folders", {Arg::flag("json").with_help("Print the catalog as JSON")})}));
  // possible_values lets only "claude" through for the provider, which is what allows read_auth to
  // map it straight to AuthProvider::Claude.
  out.push_back(nested_required(
      command("auth", "Manage coding-provider accounts"),
      {command("add", "Sign in and add a provider account",
               {Arg::positional("provider", "PROVIDER").as_required().with_possible_values({"claude"}).with_help("Provider to sign in to"),
                text(Arg::positional("email", "EMAIL")).with_help("Email address to pre-fill in Claude's login page")}),
       command("list", "List configured provider accounts and their sign-in status",
               {Arg::flag("json").with_help("Print provider accounts as JSON")})}));
  out.push_back(command("claude", "Start a persistent Claude agent in Zorvane",
                        {path(Arg::positional("path", "PATH")).with_default(".").with_help("Workspace in which Claude should operate"),
                         text(Arg::option("name", "NAME")).with_help("Display name shown in Zorvane"),
                         text(Arg::option("version", "VERSION")).with_help("Require this exact Claude CLI version"),
                         install_policy(Arg::option("install", "INSTALL"))
                             .with_default("prompt")
                             .with_help("Installation policy for a missing Claude CLI")}));
  out.push_back(command("list", "List persistent terminals and agents", {Arg::flag("json").with_help("Print the runtime catalog as JSON")}));
  // The trailing command takes the words after "--" and is read back as a list with take_all
  // rather than take_one.
  out.push_back(command("terminal", "Create a persistent terminal",
                        {text(Arg::option("name", "NAME")).with_help("Display name used by list and attach"),
                         path(Arg::option("cwd", "CWD")).with_default(".").with_help("Working directory for the new terminal"),
                         Arg::flag("detach").with_help("Create the terminal without attaching to it"),
                         text(Arg::trailing("command", "COMMAND")).with_help("Command and arguments to run instead of a login shell")}));
  out.push_back(command("attach", "Attach this terminal to a persistent terminal",
                        {text(Arg::positional("target", "TARGET")).as_required().with_help("Terminal id, unique id prefix, or unique name"),
                         Arg::flag("read_only").with_help("Display output without controlling input or terminal size")}));
  out.push_back(command("stop", "Stop a persistent terminal",
                        {text(Arg::positional("target", "TARGET")).as_required().with_help("Terminal id, unique id prefix, or unique name")}));
  // The daemon group is hidden from help, serve is hidden again inside it, and replace's options
  // are hidden as well.
  out.push_back(hidden(nested_required(
      command("daemon", "Manage the persistent local terminal and agent daemon"),
      {command("ensure", "Start the daemon if needed and report its status"),
       command("status", "Report the running daemon status"),
       command("replace", "Replace the daemon without interrupting running terminals or agents",
               {u16(Arg::option("expected_protocol", "EXPECTED_PROTOCOL")).as_hidden(),
                text(Arg::option("expected_version", "EXPECTED_VERSION")).as_hidden(),
                text(Arg::option("import_executable", "IMPORT_EXECUTABLE")).as_hidden()}),
       command("stop", "Stop the running daemon without stopping unrelated processes"),
       hidden(command("serve", "Run the daemon in the foreground"))})));
  // The worker commands are hidden and have empty help text.
  out.push_back(hidden(command("daemon-handoff-import", "",
                               {path(Arg::option("socket", "SOCKET")).as_required(), text(Arg::option("token", "TOKEN")).as_required()})));
  out.push_back(hidden(command("agent-session-worker", "", {text(Arg::option("session_id", "SESSION_ID")).as_required()})));
  out.push_back(hidden(command("file-watcher-worker", "", {path(Arg::option("root", "ROOT")).as_required()})));
  return out;
}

// ---- reading the matches ---------------------------------------------------------------

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Same contract as cli::required, but it throws this file's own ReadError, which is the type
// parse_command_line catches.
std::string required(Matches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) throw ReadError("the following required argument was not provided: " + id);
  return *v;
}

bool flag(Matches& m, const std::string& id) { return required(m, id) == "true"; }

// No range check is needed here: the u16 converter on every port option has already refused values
// outside 0..=65535, so "8080" becomes 8080 unchanged.
std::uint16_t port(Matches& m, const std::string& id) { return static_cast<std::uint16_t>(std::stoul(required(m, id))); }

vocabulary::InstallPolicy policy(Matches& m, const std::string& id) {
  // std::get relies on the install_policy converter having accepted the text during parsing. Both
  // options read this way, install and agent_install, carry that converter.
  return std::get<vocabulary::InstallPolicy>(provider::install_policy_from_str(required(m, id)));
}

std::pair<std::string, Matches> nested(Matches& m) {
  if (!m.subcommand) throw ReadError("a subcommand is required but one was not provided");
  auto [name, sub] = std::move(*m.subcommand);
  m.subcommand.reset();
  return {name, std::move(*sub)};
}

[[noreturn]] void unrecognized(const std::string& name) {
  throw ReadError("the subcommand '" + name + "' wasn't recognized");
}

RunsArgs read_runs(Matches& m) {
  // Each branch reads the subcommand's own matches. unrecognized throws, so control never falls
  // off the end.
  auto [name, sub] = nested(m);
  if (name == "add") return {RunsAdd{required(sub, "path")}};
  if (name == "remove") return {RunsRemove{required(sub, "path")}};
  if (name == "list") return {RunsList{flag(sub, "json")}};
  unrecognized(name);
}

AuthArgs read_auth(Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "add") {
    required(sub, "provider");  // "claude" is the only value the parser lets through
    // Email has no default, so take_one may yield nothing and the record keeps it optional.
    return {AuthAddArgs{AuthProvider::Claude, sub.take_one("email")}};
  }
  if (name == "list") return {AuthListArgs{flag(sub, "json")}};
  unrecognized(name);
}

DaemonArgs read_daemon(Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "ensure") return {DaemonEnsure{}};
  if (name == "status") return {DaemonStatus{}};
  if (name == "replace") {
    DaemonReplaceArgs r;
    // When expected_protocol is present, u16_value has already bounded it, so stoul and the cast
    // keep its value.
    if (auto p = sub.take_one("expected_protocol")) r.expected_protocol = static_cast<std::uint16_t>(std::stoul(*p));
    r.expected_version = sub.take_one("expected_version");
    r.import_executable = sub.take_one("import_executable");
    return {r};
  }
  if (name == "stop") return {DaemonStop{}};
  if (name == "serve") return {DaemonServe{}};
  unrecognized(name);
}

Command read_command(const std::string& name, Matches& m) {
  // Values with defaults are read through required; values without defaults go through take_one
  // and stay optional.
  if (name == "app") return AppArgs{required(m, "root"), port(m, "port"), required(m, "host"), flag(m, "no_open")};
  if (name == "desktop") return DesktopArgs{required(m, "root")};
  if (name == "status") return StatusArgs{flag(m, "verbose"), flag(m, "json")};
  // login and connect share CloudArgs, whose origin always gets a default from origin_arg.
  if (name == "login") return LoginArgs{CloudArgs{required(m, "origin")}};
  if (name == "logout") return LogoutArgs{};
  if (name == "connect") {
    auto n = m.take_one("name");
    return ConnectArgs{n, CloudArgs{required(m, "origin")}};
  }
  if (name == "disconnect") return DisconnectArgs{};
  if (name == "runs") return read_runs(m);
  if (name == "auth") return read_auth(m);
  if (name == "claude") {
    ClaudeArgs c;
    c.path = required(m, "path");
    c.name = m.take_one("name");
    c.version = m.take_one("version");
    c.install = policy(m, "install");
    return c;
  }
  if (name == "list") return ListArgs{flag(m, "json")};
  if (name == "terminal") {
    TerminalArgs t;
    t.name = m.take_one("name");
    // cwd defaults to ".", so required finds a value here.
    t.cwd = required(m, "cwd");
    t.detach = flag(m, "detach");
    t.command = m.take_all("command");
    return t;
  }
  if (name == "attach") return AttachArgs{required(m, "target"), flag(m, "read_only")};
  if (name == "stop") return StopArgs{required(m, "target")};
  if (name == "daemon") return read_daemon(m);
  if (name == "daemon-handoff-import") {
    // The socket and the token are both declared required, so parsing has already refused a line
    // that lacks either.
    auto socket = required(m, "socket");
    return DaemonHandoffImportArgs{socket, required(m, "token")};
  }
  if (name == "agent-session-worker") return AgentSessionWorkerArgs{required(m, "session_id")};
  if (name == "file-watcher-worker") return FileWatcherWorkerArgs{required(m, "root")};
  unrecognized(name);
}

WorldArgs read_world(Matches& m) {
  // Only path, port and agent_install carry defaults among the root's arguments. The other options
  // stay optional, and record and sandbox are read as flags.
  WorldArgs w;
  w.path = required(m, "path");
  w.port = port(m, "port");
  w.record = flag(m, "record");
  w.record_dir = m.take_one("record_dir");
  w.run_dir = m.take_one("run_dir");
  w.resume = m.take_one("resume");
  w.agent = m.take_one("agent");
  w.agent_name = m.take_one("agent_name");
  w.model = m.take_one("model");
  w.agent_version = m.take_one("agent_version");
  w.agent_install = policy(m, "agent_install");
  w.agent_dir = m.take_one("agent_dir");
  w.multiplexer = m.take_one("multiplexer");
  w.terminal_session = m.take_one("terminal_session");
  w.terminal_name = m.take_one("terminal_name");
  w.sandbox = flag(m, "sandbox");
  return w;
}

}  // namespace

args::Command root_command() {
  args::Command root = command("zorvane", "Zorvane world and agent orchestration");
  root.version = "0.1.3";
  // With this set, a word such as "status" counts as a subcommand only when it comes before any
  // root argument. After one, it is taken as the path positional.
  root.args_exclude_subcommands = true;
  root.subcommands = subcommands();
  root.args = {
      path(Arg::positional("path", "PATH")).with_default("."),
      u16(Arg::option("port", "PORT")).with_short('p').with_default("8080"),
      Arg::flag("record"),
      path(Arg::option("record_dir", "RECORD_DIR")),
      path(Arg::option("run_dir", "RUN_DIR")),
      path(Arg::option("resume", "RESUME")),
      text(Arg::option("agent", "AGENT")),
      text(Arg::option("agent_name", "AGENT_NAME")),
      text(Arg::option("model", "MODEL")),
      text(Arg::option("agent_version", "AGENT_VERSION")).with_help("Require this exact provider CLI version"),
      install_policy(Arg::option("agent_install", "AGENT_INSTALL"))
          .with_default("prompt")
          .with_help("Installation policy for a missing provider CLI"),
      path(Arg::option("agent_dir", "AGENT_DIR")),
      text(Arg::option("multiplexer", "MULTIPLEXER")),
      text(Arg::option("terminal_session", "TERMINAL_SESSION")),
      text(Arg::option("terminal_name", "TERMINAL_NAME")),
      Arg::flag("sandbox"),
  };
  return root;
}

std::variant<Cli, args::Exit> parse_command_line(const std::vector<std::string>& words) {
  // A help, version or usage Exit from the parser is passed straight through, before any reader
  // runs.
  const args::Command root = root_command();
  auto parsed = args::parse(root, words);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return std::move(*exit);
  Matches& m = std::get<Matches>(parsed);
  try {
    Cli cli;
    // With no subcommand the line is a world run, and cli.command keeps its default.
    if (m.subcommand) {
      auto [name, sub] = nested(m);
      cli.command = read_command(name, sub);
    }
    // Read after the subcommand has been moved out of m, so only the root's own matches remain.
    cli.world = read_world(m);
    return cli;
  } catch (const ReadError& e) {
    // The root is rebuilt so the error shows its usage; reading_error lays the message out like a
    // parser error with status 2.
    return args::reading_error(root_command(), e.what());
  }
}

}  // namespace zorvane::cli
