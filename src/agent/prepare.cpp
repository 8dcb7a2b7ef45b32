/*
 * Prepares what an agent start or send needs before a terminal is launched: the provider binary,
 * the provider object, the agent's paths and settings, the workspace, an optional sandbox layout
 * and provider setup. prepare_agent_start runs these in order. A start resolves the binary under
 * the caller's install policy and records it in provider_resolution.json at the end, while a send
 * re-resolves from that record with installation never allowed. Once the context exists, most
 * failing steps go through report_and_throw, which appends a failed event to events.jsonl and
 * throws the message as util::Error.
 */
#include "agent/prepare.hpp"

#include "agent/names.hpp"
#include "daemon_api/client/executable.hpp"
#include "json/codec.hpp"
#include "multiplexer/kind.hpp"
#include "provider/common/helpers.hpp"
#include "provider/registry/build_provider.hpp"
#include "sandbox/deps_root.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/no_follow.hpp"
#include "vocabulary/provider_error.hpp"
#include "workspace/prepare.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

// Every path but the workspace lies under agent_dir; runtime_dir is agent_dir/runtime, which
// failure_report relies on to recover agent_dir as its parent.
vocabulary::AgentPaths agent_paths(const fs::path& agent_dir, const fs::path& workspace) {
  vocabulary::AgentPaths paths;
  paths.workspace_dir = workspace;
  paths.prompt_file = agent_dir / "runtime" / "system_prompt.md";
  paths.manifest_file = agent_dir / "manifest.json";
  paths.session_dir = agent_dir / "session";
  paths.transcript_dir = agent_dir / "runtime" / "transcripts";
  paths.runtime_dir = agent_dir / "runtime";
  paths.log_file = agent_dir / "logs" / "agent.log";
  paths.agent_home_dir = agent_dir / "home";
  return paths;
}

std::string operation_name(Operation operation) { return operation == Operation::Start ? "agent.start" : "agent.send"; }

fs::path command_file_for(const fs::path& runtime_dir, Operation operation) {
  return runtime_dir / (operation == Operation::Start ? "start.sh" : "send.sh");
}

// Built from the options alone, so the terminal recorded is the planned one, not a running target.
OperationReport failure_report(const provider::AgentContext& context, const AgentStartOptions& options,
                               const std::string& error, Operation operation) {
  OperationReport report;
  report.time = utc_now();
  report.operation = operation_name(operation);
  report.status = "failed";
  report.agent_name = options.name;
  report.agent_kind = options.provider;
  const fs::path agent_dir = context.paths.runtime_dir.parent_path();
  report.agent_dir = agent_dir;
  if (options.terminal_session) {
    try {
      // parse_kind throws util::Error for an unknown multiplexer; the catch then leaves terminal,
      // tmux_session and attach_command unset.
      const multiplexer::MultiplexerKind kind = multiplexer::parse_kind(options.multiplexer);
      report.terminal = planned_terminal_target(kind, *options.terminal_session, options.terminal_name);
      if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&*report.terminal))
        report.tmux_session = tmux->session;
      report.attach_command = multiplexer::attach_command(*report.terminal);
    } catch (const util::Error&) {
      // An unknown multiplexer: the report has no terminal.
    }
  }
  report.command_file = command_file_for(context.paths.runtime_dir, operation);
  report.log_file = context.paths.log_file;
  report.events_file = agent_dir / "events.jsonl";
  report.error = error;
  return report;
}

void report_and_throw(const provider::AgentContext& context, const AgentStartOptions& options,
                      const fs::path& events_file, const std::string& error, Operation operation) {
  try {
    append_operation_report(events_file, failure_report(context, options, error, operation));
  } catch (const util::IoError&) {
    // The error itself is what the caller learns; the log is a courtesy.
  }
  throw util::Error(error);
}

// lstat first, so a missing path, including a dangling link, gets the not-found message; canonical
// resolves links, and the result must be a non-empty regular file.
fs::path canonicalize_if_possible(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) throw util::Error("agent binary was not found at " + path.string());
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) throw util::Error("failed to canonicalize " + path.string() + ": " + util::os_error_text(ec.value()));
  if (::stat(canonical.c_str(), &info) != 0) {
    throw util::Error("failed to inspect agent binary " + canonical.string() + ": " + util::os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) throw util::Error("agent binary is not a file: " + canonical.string());
  if (info.st_size == 0) throw util::Error("agent binary is empty: " + canonical.string());
  return canonical;
}

namespace {

// The executable that sets up a sandbox's network and relays its world port; empty when there is
// none to be found (wrapping a command then fails, and an installer runs with no network at all).
fs::path sandbox_relay_program() {
  try {
    return daemon_api::client::find_zorvane_executable();
  } catch (const util::Error&) {
    return {};
  }
}

}  // namespace

sandbox::SandboxLayout build_sandbox_layout(const provider::AgentContext& context,
                                            const provider::AgentProvider& provider,
                                            const std::optional<std::string>& binary,
                                            const world::SandboxConfig& settings) {
  const fs::path program = binary ? fs::path(*binary) : fs::path(provider.binary());
  fs::path resolved;
  // A path with a directory part, such as bin/claude with two components, is taken from the
  // current directory; only a bare name is searched in PATH.
  if (program.is_absolute() || std::distance(program.begin(), program.end()) >= 2) {
    resolved = canonicalize_if_possible(program);
  } else {
    const char* path = std::getenv("PATH");
    std::optional<fs::path> found;
    if (path) {
      // Checks each PATH entry in order and keeps the first candidate that stat accepts; an empty
      // entry yields the bare name, relative to the current directory, and the loop stops after
      // the last segment, the one without a colon.
      std::string_view rest = path;
      while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0) {
          found = candidate;
          break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    // An unset PATH and a PATH with no match give the same error.
    if (!found) throw util::Error(provider.name() + " CLI was not found in PATH");
    resolved = canonicalize_if_possible(*found);
  }
  sandbox::SandboxLayout layout =
      sandbox::SandboxLayout::for_agent(context.paths, resolved, provider.sandbox_guest_binary_name());
  layout.deps_root = sandbox::detect_sandbox_deps_root(settings, provider.needs_socat_sandbox());
  layout.enable_weaker_nested_sandbox = settings.enable_weaker_nested_sandbox;
  layout.add_deps_lib_to_library_path = settings.add_deps_lib_to_library_path;
  layout.hosts_file = context.paths.runtime_dir / "sandbox_hosts";
  // extra_env already holds the workspace and caller pairs here; when WORLD_SHM_DIR repeats, the
  // last pair wins.
  for (const auto& [name, value] : context.settings.extra_env) {
    if (name == "WORLD_SHM_DIR") layout.shm_dir = fs::path(value);
  }
  layout.world_proxy_port = provider::world_proxy_port(context);
  layout.relay_program = sandbox_relay_program();
  // The provider gets the final say, receiving the layout along with the canonical binary.
  return provider.configure_sandbox_layout(std::move(layout), resolved);
}

void write_provider_resolution(const fs::path& agent_dir,
                               const provider::installation::ResolvedProviderBinary& resolved) {
  const fs::path file = agent_dir / "provider_resolution.json";
  try {
    util::write_file_atomic(file, json::to_pretty(resolved) + "\n", {.mode = 0644});
  } catch (const util::IoError& error) {
    throw util::Error("failed to write " + file.string() + ": " + error.what());
  } catch (const json::EncodeError& error) {
    throw util::Error("failed to write " + file.string() + ": " + error.what());
  }
}

// For a send: an explicit binary is checked directly; otherwise the start's record is reused, or
// the provider's default is resolved when there is none, always with InstallPolicy::Never.
fs::path resolve_agent_provider_binary(const fs::path& runtime_dir, const std::string& provider,
                                       const std::optional<std::string>& binary,
                                       const std::optional<std::string>& version) {
  using provider::installation::resolve_provider_binary;
  constexpr auto never = vocabulary::InstallPolicy::Never;
  if (binary) return resolve_provider_binary(provider, fs::path(*binary), version, never).path;
  // Where the start writes it: the agent directory.
  const fs::path file = runtime_dir.parent_path() / "provider_resolution.json";
  std::optional<provider::installation::ResolvedProviderBinary> recorded;
  try {
    recorded = json::decode<provider::installation::ResolvedProviderBinary>(util::read_file(file));
  } catch (const util::IoError& error) {
    // Only a missing record falls back to fresh resolution; any other read failure or a bad record
    // is an error.
    if (error.kind() != util::IoErrorKind::NotFound) {
      throw util::Error("failed to read " + file.string() + ": " + error.what());
    }
  } catch (const json::DecodeError& error) {
    throw util::Error("failed to read " + file.string() + ": " + error.what());
  }
  if (!recorded) return resolve_provider_binary(provider, std::nullopt, version, never).path;
  if (recorded->provider != provider) {
    throw util::Error("recorded provider '" + recorded->provider + "' does not match requested provider '" + provider +
                      "'");
  }
  // A requested version must equal the recorded one; without one, the recorded version is passed
  // on as the one required.
  if (version && *version != recorded->detected_version) {
    throw util::Error("recorded " + provider + " version " + recorded->detected_version +
                      " does not match requested version " + *version);
  }
  try {
    return resolve_provider_binary(provider, recorded->path, version.value_or(recorded->detected_version), never).path;
  } catch (const util::Error& error) {
    throw util::Error("recorded " + provider + " binary is no longer valid: " + error.what());
  }
}

PreparedStart prepare_agent_start(const AgentStartOptions& options, Operation operation) {
  PreparedStart prepared;
  // A relative dir is fixed against the current directory once, so every path derived below is
  // absolute.
  prepared.agent_dir = absolutize_path(options.dir);
  prepared.events_file = prepared.agent_dir / "events.jsonl";
  const bool start = operation == Operation::Start;

  provider::installation::ResolvedProviderBinary resolved;
  if (start) {
    try {
      const std::optional<fs::path> explicit_program =
          options.binary ? std::optional<fs::path>(*options.binary) : std::nullopt;
      provider::installation::ResolveOptions resolve;
      if (!options.interactive) resolve.terminal_input = -1;  // no terminal: the question is never asked
      // A sandbox probe is set up only for an agent-supplied program, carrying the provider name
      // and the weaker-nesting setting.
      if (options.agent_supplied_binary) {
        resolve.probe_sandbox = provider::installation::ProbeSandbox{
            options.provider, options.sandbox_settings.enable_weaker_nested_sandbox};
      }
      resolved = provider::installation::resolve_provider_binary(options.provider, explicit_program, options.version,
                                                                 options.install, resolve);
    } catch (const util::Error& error) {
      throw util::Error("failed to resolve " + options.provider + " CLI: " + error.what());
    }
  } else {
    resolved.path = resolve_agent_provider_binary(prepared.agent_dir / "runtime", options.provider, options.binary,
                                                  options.version);
  }
  // The provider receives the resolved path as a string, together with the bare flag.
  prepared.provider = provider::build_provider(options.provider, resolved.path.string(), options.bare);

  const fs::path workspace =
      options.workspace_dir ? absolutize_path(*options.workspace_dir) : prepared.agent_dir / "workspace";
  provider::AgentContext& context = prepared.context;
  context.paths = agent_paths(prepared.agent_dir, workspace);
  context.settings.model = options.model;
  context.settings.permission_mode = options.permission_mode;
  context.settings.initial_prompt = options.initial_prompt;
  context.settings.lifecycle_prompt = std::string(kLifecyclePrompt);
  context.settings.auto_continue_prompt = options.auto_continue_prompt;
  context.settings.extra_args = options.extra_args;
  context.settings.sandboxed = options.sandbox;
  context.settings.structured = options.structured;
  // fail never returns, since report_and_throw always throws, so each catch that calls it ends the
  // preparation.
  auto fail = [&](const std::string& error) {
    report_and_throw(context, options, prepared.events_file, error, operation);
  };

  try {
    context.paths.create_dirs();
  } catch (const vocabulary::ProviderError& error) {
    fail(std::string("failed to prepare agent paths: ") + error.what());
  }
  // A sandboxed structured session's sandbox binds the prompt file too.
  const bool sandboxed_structured = options.structured && options.sandbox;
  // Written on a start only, when the agent is neither bare nor structured, or is structured and
  // sandboxed; every other start and every send leave the file as it is.
  if (start && ((!options.bare && !options.structured) || sandboxed_structured)) {
    // Replaced, never written through a link the agent may have left in its runtime folder.
    try {
      util::write_file_within(prepared.agent_dir, context.paths.prompt_file, options.system_prompt,
                              {.mode = 0644, .report_directory_sync = false});
    } catch (const util::IoError& e) {
      fail("failed to write agent prompt " + context.paths.prompt_file.string() + ": " + e.what());
    }
  }
  workspace::PreparedWorkspace ready;
  try {
    // The relay program is looked up only when sandboxed; otherwise an empty path is passed.
    ready =
        workspace::prepare_workspace({context.paths.workspace_dir, context.paths.runtime_dir, options.sandbox_settings,
                                      options.sandbox, options.sandbox ? sandbox_relay_program() : fs::path()});
  } catch (const util::Error& error) {
    fail(std::string("failed to prepare agent workspace: ") + error.what());
  }
  // Workspace pairs come first and the caller's after them, so a reader that takes the last match,
  // like the WORLD_SHM_DIR scan in build_sandbox_layout, sees the caller's value.
  context.settings.extra_env = ready.env;
  context.settings.extra_env.insert(context.settings.extra_env.end(), options.env.begin(), options.env.end());
  // Needs extra_env filled, hence after the workspace step; errors from build_sandbox_layout are
  // not routed through fail and leave no event line.
  if (options.sandbox) {
    sandbox::SandboxLayout layout =
        build_sandbox_layout(context, *prepared.provider, options.binary, options.sandbox_settings);
    if (ready.node_root) layout = std::move(layout).with_node_root(*ready.node_root);
    context.sandbox = std::move(layout);
  }
  try {
    // check_setup sees the finished context, sandbox layout included.
    prepared.provider->check_setup(context);
  } catch (const vocabulary::ProviderError& error) {
    fail(prepared.provider->name() + " setup failed: " + error.what());
  }
  // Hooks are configured only for full terminal agents; a sandboxed structured session has its
  // sandbox prepared instead, and a bare or plain structured one gets neither.
  if (!options.bare && !options.structured) {
    try {
      prepared.provider->configure_auto_continue(context);
    } catch (const vocabulary::ProviderError& error) {
      fail("failed to configure " + prepared.provider->name() + " hooks: " + error.what());
    }
  } else if (sandboxed_structured) {
    try {
      prepared.provider->prepare_structured_sandbox(context);
    } catch (const vocabulary::ProviderError& error) {
      fail("failed to prepare " + prepared.provider->name() + " sandbox: " + error.what());
    }
  }
  // Written only after every step has passed, so a failed start leaves any earlier record in place
  // for sends.
  if (start) write_provider_resolution(prepared.agent_dir, resolved);
  return prepared;
}

}  // namespace zorvane::agent
