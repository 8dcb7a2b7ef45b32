// The hook plugin, the sandbox home and transcript collection of Claude agents.
#include "provider/claude/home.hpp"

#include "ascii/ascii.hpp"
#include "embedded/zorvane_provider_claude.hpp"
#include "provider/claude/claude_agent.hpp"
#include "provider/common/files.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/manifest.hpp"
#include "provider/common/text.hpp"
#include "provider/transcript/journal.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <cstdlib>

namespace zorvane::provider::claude {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Created inside the sandbox's ".claude" ahead of time, each confined to the sandbox home.
constexpr const char* kSessionSubfolders[] = {"session-env", "sessions",     "plugins",     "cache", "backups",
                                              "downloads",   "file-history", "paste-cache", "plans", "shell-snapshots"};

// The file's JSON when it is a regular file (not a link), else nothing; text that does not parse
// is an empty object.
std::optional<json> read_json_object(const fs::path& path, const Below& below) {
  // is_regular_file with `below` rejects links. A file that exists but cannot be read throws
  // instead of counting as absent. Valid JSON that is not an object is returned as it is, and
  // callers check is_object.
  if (!is_regular_file(path, below)) return std::nullopt;
  const auto text = read_file_if_readable(path, below);
  if (!text) throw vocabulary::ProviderError::io("failed to read " + path.string());
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return json::object();
  return value;
}

// CLAUDE_CONFIG_DIR from the effective environment takes precedence over this process's
// $HOME/.claude. The result is empty when neither is set.
std::optional<fs::path> user_claude_dir(const AgentContext& context) {
  if (auto config = effective_env_value(context, "CLAUDE_CONFIG_DIR")) return fs::path(*config);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".claude";
  return std::nullopt;
}

// Writes the embedded plugin into the runtime folder: the manifest, the hook table, and the hook
// scripts marked executable. Three of the hooks share the no-op script.
void write_plugin(const AgentContext& context) {
  const fs::path plugin = context.paths.runtime_dir / "claude-plugin";
  const Below below = agent_roots(context).root_for(plugin);
  // The folders must exist before the files below are written into them.
  for (const char* folder : {"bin", "hooks", ".claude-plugin"}) create_dir(plugin / folder, below);
  write_file(plugin / ".claude-plugin" / "plugin.json", data::kPluginJson, below);
  write_file(plugin / "hooks" / "hooks.json", data::kHooksJson, below);
  const std::pair<const char*, std::string_view> scripts[] = {{"session_start.sh", data::kSessionStartSh},
                                                              {"session_end.sh", data::kSessionEndSh},
                                                              {"stop.sh", data::kStopSh},
                                                              {"post_tool_use_chat.py", data::kPostToolUseChatPy},
                                                              {"user_prompt_submit.sh", data::kNoopHookSh},
                                                              {"stop_failure.sh", data::kNoopHookSh},
                                                              {"notification.sh", data::kNoopHookSh}};
  for (const auto& [name, bytes] : scripts) write_executable_file(plugin / "bin" / name, bytes, below);
}

}  // namespace

// This dereferences context.sandbox, so the context must have one. The home comes before the
// settings and the hosts file.
void write_claude_sandbox_files(const AgentContext& context) {
  prepare_claude_sandbox_home(context, *context.sandbox);
  write_claude_sandbox_settings(context);
  write_sandbox_hosts_file(context);
}

// The home itself is created unconfined because it is the root. Every path below it is then
// created or written with `below = home`.
void prepare_claude_sandbox_home(const AgentContext& context, const sandbox::SandboxLayout& layout) {
  const fs::path home = layout.host_home;
  const fs::path claude = home / ".claude";
  const Below below = home;
  create_dir(home, std::nullopt, 0700, true);
  create_dir(home / ".local" / "bin", below);
  create_dir(claude, below, 0700, true);
  for (const char* folder : kSessionSubfolders) create_dir(claude / folder, below);
  // The guest binary appears as ~/.local/bin/claude inside the home.
  symlink_or_copy_file(layout.guest_binary, home / ".local" / "bin" / "claude", below);
  create_dir(claude / "projects", below);

  const auto user = user_claude_dir(context);
  // ANTHROPIC_OAUTH_TOKEN takes precedence over CLAUDE_CODE_OAUTH_TOKEN. With a token a fresh
  // credentials file is written. Only when there is no token is the user's own credentials file
  // copied.
  auto token = effective_env_value(context, "ANTHROPIC_OAUTH_TOKEN");
  if (!token) token = effective_env_value(context, "CLAUDE_CODE_OAUTH_TOKEN");
  if (token) {
    write_private_file(claude / ".credentials.json", json({{"claudeAiOauth", {{"accessToken", *token}}}}).dump(),
                       below);
  } else if (user) {
    copy_if_exists(*user / ".credentials.json", claude / ".credentials.json", below, true);
  }
  // The trailing `true` marks the copies that are private files (0600), as the header states for
  // credentials and ".claude.json".
  if (user) {
    copy_if_exists(*user / "settings.json", claude / "settings.json", below);
    copy_if_exists(*user / ".claude.json", home / ".claude.json", below, true);
  }

  // Keys already present in the user's settings are kept, and only missing ones get defaults. For
  // example, a user "defaultMode": "plan" stays, while a "permissions" that is a string is
  // replaced by {"defaultMode": "auto"}.
  json settings = read_json_object(claude / "settings.json", below).value_or(json::object());
  if (!settings.is_object()) settings = json::object();
  if (!settings.contains("skipDangerousModePermissionPrompt")) settings["skipDangerousModePermissionPrompt"] = true;
  if (!settings.contains("skipAutoPermissionPrompt")) settings["skipAutoPermissionPrompt"] = true;
  if (!settings.contains("permissions") || !settings["permissions"].is_object())
    settings["permissions"] = json::object();
  if (!settings["permissions"].contains("defaultMode")) settings["permissions"]["defaultMode"] = "auto";
  write_json_file(claude / "settings.json", settings, below);

  // This runs after the user's ".claude.json" is copied, so the trust is merged into the user's
  // config.
  write_claude_workspace_trust(home, below);
}

// A missing file reads as an empty object and gains "projects". A file holding valid non-object
// JSON is replaced by a bare projects table and gets no trust entry. The "/workspace" entry is
// always replaced as a whole. lastOnboardingVersion is set only when absent.
void write_claude_workspace_trust(const fs::path& home, const Below& below) {
  const fs::path file = home / ".claude.json";
  json config = read_json_object(file, below).value_or(json::object());
  if (!config.is_object()) {
    write_json_file(file, json({{"projects", json::object()}}), below, true);
    return;
  }
  if (!config.contains("projects")) config["projects"] = json::object();
  if (!config["projects"].is_object())
    throw vocabulary::ProviderError::invalid_config("Claude projects config is not an object");
  config["projects"]["/workspace"] = {
      {"hasTrustDialogAccepted", true},         {"allowedTools", json::array()},
      {"mcpContextUris", json::array()},        {"mcpServers", json::object()},
      {"enabledMcpjsonServers", json::array()}, {"disabledMcpjsonServers", json::array()}};
  config["hasCompletedOnboarding"] = true;
  if (!config.contains("lastOnboardingVersion")) config["lastOnboardingVersion"] = "2.1.116";
  write_json_file(file, config, below, true);
}

void write_claude_sandbox_settings(const AgentContext& context) {
  const fs::path file = context.paths.runtime_dir / "claude_sandbox_settings.json";
  const Below below = agent_roots(context).root_for(file);
  // "false" in any letter case, or "0", turns Claude's own sandbox off. Any other value, or no
  // value at all, leaves it on.
  if (const auto native = extra_env_value(context, "ZORVANE_CLAUDE_NATIVE_SANDBOX");
      native && (ascii::to_lower(*native) == "false" || *native == "0")) {
    write_json_file(file, json({{"sandbox", {{"enabled", false}}}}), below);
    return;
  }
  json allowed = json::array();
  // Only the host of WORLD_BASE_URL is allowed, and only when it is not a loopback name.
  if (const auto url = extra_env_value(context, "WORLD_BASE_URL")) {
    const auto host = parse_http_host(*url);
    if (host && *host != "localhost" && *host != "127.0.0.1" && *host != "::1") allowed.push_back(*host);
  }
  const bool control_socket = extra_env_value(context, "ZORVANE_AGENT_CONTROL_SOCKET").has_value();
  // Loopback is denied unless a control socket is set. WORLD_ALLOW_LOOPBACK overrides that either
  // way: "true" (any case) or "1" allows it, and any other value denies it even with a socket.
  bool loopback_allowed = control_socket;
  if (const auto loopback = extra_env_value(context, "WORLD_ALLOW_LOOPBACK")) {
    loopback_allowed = ascii::to_lower(*loopback) == "true" || *loopback == "1";
  }
  json network = {{"allowedDomains", allowed},
                  {"deniedDomains", loopback_allowed ? json::array() : json::array({"localhost", "127.0.0.1"})}};
  if (control_socket) network["allowAllUnixSockets"] = true;
  // The proxy port is added only when world_proxy_port yields one.
  if (const auto port = world_proxy_port(context)) network["httpProxyPort"] = *port;
  write_json_file(file,
                  json({{"sandbox",
                         {{"enabled", true},
                          {"failIfUnavailable", true},
                          {"allowUnsandboxedCommands", false},
                          {"autoAllowBashIfSandboxed", true},
                          {"filesystem", {{"allowWrite", json::array({"/tmp"})}}},
                          {"network", network}}}}),
                  below);
}

void ClaudeAgent::configure_auto_continue(const AgentContext& context) const {
  context.validate();
  // The plugin is written whether or not there is a sandbox; the sandbox files are written only
  // when there is one.
  write_plugin(context);
  if (context.sandbox) write_claude_sandbox_files(context);
}

void ClaudeAgent::prepare_structured_sandbox(const AgentContext& context) const {
  context.validate();
  // Without a sandbox nothing is written.
  if (!context.sandbox) return;
  // The sandbox binds the plugin folder whether or not its hooks run.
  write_plugin(context);
  write_claude_sandbox_files(context);
}

// Two paths. With a hook file, its session id is stored and its last transcript path is observed.
// Without one, the stored session id is looked up in a projects folder.
void ClaudeAgent::collect_transcripts(const AgentContext& context) const {
  const ClaudeProjects where = claude_projects(context);
  const auto hook = read_hook_session(context);
  if (!hook) {
    const auto session_id = read_session_id(context);
    if (!session_id) return;
    // Without a hook file: the user's own configuration (a sandboxed agent's own home).
    std::optional<fs::path> projects;
    if (context.settings.sandboxed) {
      projects = where.projects;
    } else if (auto config = effective_env_value(context, "CLAUDE_CONFIG_DIR")) {
      projects = fs::path(*config) / "projects";
    } else if (const char* home = std::getenv("HOME")) {
      projects = fs::path(home) / ".claude" / "projects";
    }
    if (!projects) return;
    // A stored id that is not a single path component is an error here, not a silent skip as in
    // session_exists.
    if (!transcript::is_single_component(*session_id)) {
      throw vocabulary::ProviderError::invalid_config("provider session id must be a single path component");
    }
    std::error_code error;
    fs::directory_iterator entries(*projects, error);
    if (error) return;
    // The first project folder holding "<id>.jsonl" wins. An iteration error ends the search
    // without observing anything.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) return;
      const fs::path candidate = entries->path() / (*session_id + ".jsonl");
      if (is_regular_file(candidate, where.confined_to)) {
        transcript::observe_jsonl(candidate, context.paths.transcript_dir, *session_id, where.confined_to);
        return;
      }
    }
    return;
  }
  // A non-blank hook session id replaces the stored one, so later starts resume it. A blank id is
  // passed on to observe_jsonl as it is.
  const std::string session_id(util::trim_unicode(hook->session_id.value_or("")));
  if (!session_id.empty()) {
    if (!transcript::is_single_component(session_id)) {
      throw vocabulary::ProviderError::invalid_config("provider session id must be a single path component");
    }
    write_session_id(context, name(), session_id);
  }
  // This is the last TRANSCRIPT_PATH the hooks wrote, whereas session_exists uses the first one.
  const std::string path(util::trim_unicode(hook->transcript_path.value_or("")));
  if (path.empty()) return;
  const fs::path transcript = map_sandbox_path(context, path);
  if (is_regular_file(transcript, where.confined_to)) {
    transcript::observe_jsonl(transcript, context.paths.transcript_dir, session_id, where.confined_to);
  }
}

}  // namespace zorvane::provider::claude
