// Claude Code's command lines: fresh, resumed and structured sessions.
#include "provider/claude/claude_agent.hpp"
#include "provider/common/files.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/manifest.hpp"
#include "provider/common/text.hpp"
#include "provider/transcript/journal.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/lines.hpp"
#include "util/no_follow.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <cstdlib>

namespace zorvane::provider::claude {

namespace fs = std::filesystem;

namespace {

// A guest path, passed with "--settings" only when the context has a sandbox;
// write_claude_sandbox_settings writes the file as "claude_sandbox_settings.json" in the runtime
// folder.
constexpr const char* kSandboxSettings = "/runtime/claude_sandbox_settings.json";

// The plugin folder as Claude sees it. In a sandbox this is the layout's claude_plugin path, or
// "/plugin" when that is unset. Without a sandbox it is the host folder that write_plugin fills.
fs::path plugin_dir(const AgentContext& context) {
  if (context.sandbox) return context.sandbox->claude_plugin.value_or("/plugin");
  return context.paths.runtime_dir / "claude-plugin";
}

// In a sandbox the layout's guest binary replaces the configured binary, so the command names the
// program by its path inside the guest.
fs::path program(const AgentContext& context, const std::string& binary) {
  return context.sandbox ? fs::path(context.sandbox->guest_binary) : fs::path(binary);
}

// The session's transcript exists already: named by the hook file, or found under "projects".
bool session_exists(const AgentContext& context, const std::string& session_id) {
  // confined_to is set only for sandboxed agents (see claude_projects), so only then are the file
  // checks below held within the sandbox's projects folder.
  const ClaudeProjects where = claude_projects(context);
  // The first non-blank TRANSCRIPT_PATH the hooks reported is mapped from the sandbox's view to
  // the host's before it is checked. When it exists, no folder scan is needed.
  if (const auto hook = read_hook_session(context); hook && hook->first_transcript_path) {
    const fs::path transcript = map_sandbox_path(context, *hook->first_transcript_path);
    if (is_regular_file(transcript, where.confined_to)) return true;
  }
  // The id becomes a file name below. An id that is not a single path component is never looked
  // up, so such a session counts as new.
  if (!transcript::is_single_component(session_id)) return false;
  // Claude outside a sandbox without CLAUDE_CONFIG_DIR writes under the HOME it runs with, the
  // user's: a session an earlier start began is found there too, so a restart resumes it rather
  // than asking for its id anew (which Claude refuses).
  std::vector<fs::path> folders{where.projects};
  if (!context.settings.sandboxed && !effective_env_value(context, "CLAUDE_CONFIG_DIR")) {
    if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / ".claude" / "projects");
  }
  // Each folder one level below a projects folder is probed for "<id>.jsonl". For example, id
  // "abc" matches "projects/<any folder>/abc.jsonl". A projects folder that cannot be opened is
  // skipped, and an iteration error ends the scan of that folder only.
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) continue;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      if (is_regular_file(entries->path() / (session_id + ".jsonl"), where.confined_to)) return true;
    }
  }
  // false makes structured_start pass "--session-id" instead of "--resume".
  return false;
}

}  // namespace

// A sandboxed agent gets its sandbox home's projects folder, which is also returned as the
// confinement root. Otherwise the folder comes from CLAUDE_CONFIG_DIR in the effective
// environment, else from the agent home, and is unconfined.
ClaudeProjects claude_projects(const AgentContext& context) {
  if (context.settings.sandboxed) {
    const fs::path projects = sandbox_home_dir(context) / ".claude" / "projects";
    return {projects, projects};
  }
  if (auto config = effective_env_value(context, "CLAUDE_CONFIG_DIR")) return {fs::path(*config) / "projects", {}};
  return {agent_home_dir(context) / ".claude" / "projects", {}};
}

std::optional<HookSession> read_hook_session(const AgentContext& context) {
  // This is the same file that base_command hands to Claude through ZORVANE_CLAUDE_METADATA_FILE.
  const fs::path file = context.paths.runtime_dir / "hook_session.env";
  // Under an agent root the file is inspected with lstat within that root. Elsewhere a plain stat
  // is used, which follows links, so the link test below rejects links only in the confined case.
  const Below below = agent_roots(context).root_for(file);
  const auto info = below ? util::lstat_within(*below, file) : std::optional<struct stat>();
  struct stat plain;
  const bool present = below ? info.has_value() : ::stat(file.c_str(), &plain) == 0;
  // A link here was planted: it counts as no file.
  if (!present || (info && S_ISLNK(info->st_mode))) return std::nullopt;
  std::string text;
  try {
    text = below ? util::read_file_within(*below, file) : util::read_file(file);
  } catch (const util::IoError& error) {
    // The message and OS error code are kept; only the error type changes.
    throw vocabulary::ProviderError::io(error.what(), error.raw_os_error());
  }
  HookSession hook;
  // Each line is KEY=value with the value quoted as by printf %q; the offsets 11 and 16 are the
  // lengths of the two prefixes. A later line overwrites session_id and transcript_path, but
  // first_transcript_path keeps the first non-blank value. For example, TRANSCRIPT_PATH lines "a"
  // then "b" give first "a" and last "b".
  for (const std::string_view line : util::split_lines(text)) {
    if (line.starts_with("SESSION_ID=")) {
      hook.session_id = unquote_printf_q(line.substr(11));
    } else if (line.starts_with("TRANSCRIPT_PATH=")) {
      std::string value = unquote_printf_q(line.substr(16));
      if (!hook.first_transcript_path && !util::is_blank(value)) {
        hook.first_transcript_path = std::string(util::trim_unicode(value));
      }
      hook.transcript_path = std::move(value);
    }
  }
  return hook;
}

// Each of the two token variables is taken from this process's environment unless the settings'
// extra env already names it. Empty and non-UTF-8 values are dropped, so the list holds zero to
// two pairs.
EnvPairs claude_command_auth_env(const AgentContext& context) {
  EnvPairs env;
  for (const char* name : {"ANTHROPIC_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"}) {
    if (extra_env_value(context, name)) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && utf8::is_valid(value)) env.emplace_back(name, value);
  }
  return env;
}

void ClaudeAgent::check_setup(const AgentContext& context) const {
  context.validate();
  require_program(binary_, "claude CLI");
}

// Shared by start, continue_session and the unstructured branch of structured_start. The user's
// extra args come last, so the session arguments those callers append follow them.
vocabulary::ProviderCommand ClaudeAgent::base_command(const AgentContext& context) const {
  const auto& paths = context.paths;
  const auto& settings = context.settings;
  vocabulary::ProviderCommand command;
  command.program = program(context, binary_);
  command.cwd = guest_path(context, paths.workspace_dir);
  if (bare_) command.args.push_back("--bare");
  command.args.insert(command.args.end(), {"--plugin-dir", plugin_dir(context).string(), "--append-system-prompt-file",
                                           guest_path(context, paths.prompt_file).string(), "--permission-mode",
                                           settings.permission_mode, "--model", settings.model});
  if (context.sandbox) {
    command.args.insert(command.args.end(), {"--settings", kSandboxSettings});
    // The disallowed-tools list is passed only inside a sandbox and only when it is not blank.
    if (disallowed_tools_ && !util::is_blank(*disallowed_tools_)) {
      command.args.insert(command.args.end(), {"--disallowedTools", *disallowed_tools_});
    }
  }
  command.args.insert(command.args.end(), settings.extra_args.begin(), settings.extra_args.end());
  // The environment is built in order: the user's extra env, then the auth tokens, then the fixed
  // agent variables.
  command.env = settings.extra_env;
  const EnvPairs auth = claude_command_auth_env(context);
  command.env.insert(command.env.end(), auth.begin(), auth.end());
  command.env.insert(
      command.env.end(),
      {{"ZORVANE_CLAUDE_AGENT_DIR", guest_path(context, paths.workspace_dir).string()},
       {"ZORVANE_CLAUDE_LOG_DIR", guest_path(context, log_dir(context)).string()},
       {"ZORVANE_CLAUDE_METADATA_FILE", guest_path(context, paths.runtime_dir / "hook_session.env").string()},
       {"ZORVANE_CLAUDE_RUNTIME_DIR", guest_path(context, paths.runtime_dir).string()},
       {"ZORVANE_CLAUDE_AUTO_LOOP", "1"},
       {"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", "1000000"},
       {"CLAUDE_AUTO_LOOP_MESSAGE", settings.auto_continue_prompt}});
  return command;
}

// The stored id is reused, or a new one is created, and announced with "--session-id". The initial
// prompt goes last as a positional argument.
vocabulary::ProviderCommand ClaudeAgent::start(const AgentContext& context) const {
  context.validate();
  const std::string session_id = read_or_create_session_id(context, name());
  vocabulary::ProviderCommand command = base_command(context);
  command.args.insert(command.args.end(), {"--session-id", session_id, context.settings.initial_prompt});
  return command;
}

vocabulary::ProviderCommand ClaudeAgent::continue_session(const AgentContext& context,
                                                          const std::string& prompt) const {
  context.validate();
  // A blank prompt is refused before the stored session id is read.
  if (util::is_blank(prompt)) throw vocabulary::ProviderError::invalid_config("prompt is required");
  const std::string session_id = read_required_session_id(context);
  vocabulary::ProviderCommand command = base_command(context);
  command.args.insert(command.args.end(), {"--resume", session_id, prompt});
  return command;
}

// session_exists chooses between "--resume" and "--session-id". In structured mode the command is
// minimal: no plugin, prompt file, model or agent variables, only the extra env, the auth tokens
// and the permission mode. Both modes add file checkpointing and stream-json input and output,
// with permission prompts answered over stdio.
std::optional<vocabulary::ProviderCommand> ClaudeAgent::structured_start(const AgentContext& context) const {
  context.validate();
  const std::string session_id = read_or_create_session_id(context, name());
  // read_or_create_session_id may return a blank id, and a blank id is refused here.
  if (util::is_blank(session_id)) throw vocabulary::ProviderError::invalid_config("session_id is required");
  const bool resume = session_exists(context, session_id);
  vocabulary::ProviderCommand command;
  if (context.settings.structured) {
    command.program = program(context, binary_);
    command.cwd = guest_path(context, context.paths.workspace_dir);
    command.env = context.settings.extra_env;
    const EnvPairs auth = claude_command_auth_env(context);
    command.env.insert(command.env.end(), auth.begin(), auth.end());
    command.args = {"--permission-mode", context.settings.permission_mode};
  } else {
    command = base_command(context);
  }
  command.args.insert(command.args.end(), {resume ? "--resume" : "--session-id", session_id});
  command.env.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true");
  command.args.insert(command.args.end(),
                      {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
                       "--include-partial-messages", "--permission-prompt-tool", "stdio"});
  return command;
}

// The fields are, in order: the host files the sandbox reads, the host folders it uses, the
// environment names passed through, and whether the agent is sandboxed. The plugin is listed at
// its host path under the runtime folder.
SandboxRequirements ClaudeAgent::sandbox_requirements(const AgentContext& context) const {
  context.validate();
  const auto& paths = context.paths;
  return {{paths.prompt_file, paths.runtime_dir / "claude-plugin", fs::path(binary_)},
          {paths.workspace_dir, paths.agent_home_dir, paths.runtime_dir, paths.transcript_dir, log_dir(context)},
          {"HOME", "PATH", "ZORVANE_CLAUDE_AUTO_LOOP", "CLAUDE_AUTO_LOOP_MESSAGE", "CLAUDE_CODE_STOP_HOOK_BLOCK_CAP",
           "ZORVANE_CLAUDE_RUNTIME_DIR", "WORLD_INTERNAL_BASE_URL", "ANTHROPIC_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"},
          context.settings.sandboxed};
}

}  // namespace zorvane::provider::claude
