// Codex's command lines and sandbox layout.
#include "provider/codex/codex_agent.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/manifest.hpp"
#include "sandbox/node_root.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

namespace zorvane::provider::codex {

namespace fs = std::filesystem;

namespace {

// The program layouts recognised. The shorter suffix is 24 characters long.
constexpr std::string_view kBinSuffix = "/node_modules/.bin/codex";
constexpr std::string_view kScriptSuffix = "/node_modules/@openai/codex/bin/codex.js";

}  // namespace

// The choice follows settings.sandboxed, not whether the context carries a sandbox layout.
fs::path codex_home_dir(const AgentContext& context) {
  return (context.settings.sandboxed ? sandbox_home_dir(context) : context.paths.agent_home_dir) / ".codex";
}

// The path is canonicalised, resolving links, before the suffix test. For example,
// "/opt/x/node_modules/.bin/codex" gives {"/opt/x", "/node_modules/.bin/codex"}. Non-UTF-8 bytes
// are replaced and do not fail.
std::optional<std::pair<std::string, std::string>> codex_bind_root_for_bin(const fs::path& program) {
  std::error_code error;
  const fs::path canonical = fs::canonical(program, error);
  if (error) return std::nullopt;
  const std::string text = utf8::lossy(canonical.native());
  // A path of 23 characters or fewer cannot end with either suffix.
  if (text.size() <= 23) return std::nullopt;
  for (std::string_view suffix : {kBinSuffix, kScriptSuffix}) {
    if (text.size() >= suffix.size() && text.ends_with(suffix)) {
      return std::pair(text.substr(0, text.size() - suffix.size()), std::string(suffix));
    }
  }
  return std::nullopt;
}

// Unrecognised modes are passed through unchanged; for example, "on-failure" stays "on-failure".
std::string codex_approval(const std::string& mode) {
  if (mode == "never" || mode == "bypass" || mode == "bypassPermissions") return "never";
  if (mode == "default" || mode == "acceptEdits") return "on-request";
  return mode;
}

sandbox::SandboxLayout CodexAgent::configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                            const fs::path& program) const {
  // CODEX_HOME is removed so that Codex inside the sandbox finds ".codex" under HOME.
  layout = std::move(layout).with_unset_env("CODEX_HOME");
  if (const auto root = codex_bind_root_for_bin(program)) {
    layout = std::move(layout).with_codex_binary_root(root->first, root->second);
  }
  // The node root is taken from the program's path first, and resolved in general only as a
  // fallback.
  auto node = sandbox::node_root_for_path(program);
  if (!node) node = sandbox::resolve_node_root();
  if (node) layout = std::move(layout).with_node_root(*node);
  return layout;
}

// Without a sandbox the program is binary_. In a sandbox the guest binary is used, or the guest
// package root joined with the entry. With a node root, node becomes the program and the Codex
// script becomes the first argument.
vocabulary::ProviderCommand CodexAgent::base_command(const AgentContext& context) const {
  const auto& paths = context.paths;
  const auto& settings = context.settings;
  vocabulary::ProviderCommand command;
  std::optional<std::string> leading;
  if (!context.sandbox) {
    command.program = binary_;
  } else {
    const auto& layout = *context.sandbox;
    std::string codex = layout.guest_binary;
    if (layout.binary_guest_root && layout.binary_entry) {
      std::string entry = layout.binary_entry->string();
      // The leading slash is stripped because joining an absolute path would replace the root. For
      // example, "/codex-root" and "/node_modules/.bin/codex" give
      // "/codex-root/node_modules/.bin/codex".
      if (entry.starts_with('/')) entry.erase(0, 1);
      codex = (fs::path(*layout.binary_guest_root) / entry).string();
    }
    if (layout.node_guest_root) {
      command.program = fs::path(*layout.node_guest_root) / "bin" / "node";
      leading = codex;
    } else {
      command.program = codex;
    }
  }
  const std::string workspace = guest_path(context, paths.workspace_dir).string();
  command.cwd = workspace;
  if (leading) command.args.push_back(*leading);
  command.args.insert(command.args.end(), {"--no-alt-screen", "-C", workspace, "-m", settings.model});
  // In a sandbox Codex's own approvals and sandbox are bypassed. Outside one it runs with full
  // access and the approval mapped from the permission mode.
  if (context.sandbox) {
    command.args.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    command.args.insert(command.args.end(),
                        {"-s", "danger-full-access", "-a", codex_approval(settings.permission_mode)});
  }
  command.env = settings.extra_env;
  command.env.insert(command.env.end(),
                     {{"HOME", context.sandbox ? context.sandbox->guest_home : paths.agent_home_dir.string()},
                      {"ZORVANE_CODEX_RUNTIME_DIR", guest_path(context, paths.runtime_dir).string()},
                      {"ZORVANE_CODEX_LOG_DIR", guest_path(context, log_dir(context)).string()},
                      {"ZORVANE_CODEX_AUTO_LOOP", "1"},
                      {"CODEX_AUTO_LOOP_MESSAGE", settings.auto_continue_prompt}});
  // The user's extra args follow the fixed flags, so the prompt appended by start or
  // continue_session comes after them.
  command.args.insert(command.args.end(), settings.extra_args.begin(), settings.extra_args.end());
  return command;
}

void CodexAgent::check_setup(const AgentContext& context) const {
  context.validate();
  require_program(binary_, "codex CLI");
}

vocabulary::ProviderCommand CodexAgent::start(const AgentContext& context) const {
  context.validate();
  vocabulary::ProviderCommand command = base_command(context);
  // The initial prompt is the final positional argument, and no session id is passed.
  command.args.push_back(context.settings.initial_prompt);
  return command;
}

vocabulary::ProviderCommand CodexAgent::continue_session(const AgentContext& context, const std::string& prompt) const {
  context.validate();
  if (util::is_blank(prompt)) throw vocabulary::ProviderError::invalid_config("prompt is required");
  const std::string session_id = read_required_session_id(context);
  vocabulary::ProviderCommand command = base_command(context);
  // When node is the program, args[0] is the script, so "resume" goes at index 1: node <script>
  // resume ... <id> <prompt>. Otherwise the command is codex resume ... <id> <prompt>.
  const bool script_first = context.sandbox && context.sandbox->node_guest_root.has_value();
  command.args.insert(command.args.begin() + (script_first ? 1 : 0), "resume");
  command.args.insert(command.args.end(), {session_id, prompt});
  return command;
}

SandboxRequirements CodexAgent::sandbox_requirements(const AgentContext& context) const {
  context.validate();
  const auto& paths = context.paths;
  // The fields are host files, host folders, passed environment names and the sandboxed flag.
  // Unlike Claude, no token variables are listed.
  return {{paths.prompt_file, fs::path(binary_)},
          {paths.workspace_dir, paths.agent_home_dir, paths.runtime_dir, paths.transcript_dir, log_dir(context)},
          {"HOME", "PATH", "ZORVANE_CODEX_AUTO_LOOP", "CODEX_AUTO_LOOP_MESSAGE"},
          context.settings.sandboxed};
}

}  // namespace zorvane::provider::codex
