#pragma once

// The provider of Claude Code: its commands (fresh, resumed, structured), the hook plugin and the
// prepared sandbox home, and transcript collection into the agent's journal.

#include "provider/common/agent_provider.hpp"

#include <optional>
#include <string>

namespace zorvane::provider::claude {

class ClaudeAgent : public AgentProvider {
 public:
  explicit ClaudeAgent(std::string binary = "claude", bool bare = false,
                       std::optional<std::string> disallowed_tools = std::string("WebFetch,WebSearch"))
      : binary_(std::move(binary)), disallowed_tools_(std::move(disallowed_tools)), bare_(bare) {}

  std::string name() const override { return "claude"; }
  std::string default_model() const override { return "claude-opus-4-6"; }
  std::string binary() const override { return binary_; }
  bool needs_recovery_watchdog() const override { return true; }
  bool needs_autoloop_watcher() const override { return false; }
  bool needs_socat_sandbox() const override { return true; }
  std::optional<std::string> initial_tmux_input(const AgentContext&) const override { return std::nullopt; }
  std::optional<std::string> send_tmux_input(const AgentContext&, const std::string&) const override {
    return std::nullopt;
  }
  std::string sandbox_guest_binary_name() const override { return "claude"; }
  sandbox::SandboxLayout configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                  const std::filesystem::path&) const override {
    return std::move(layout).with_claude_plugin();
  }
  std::unique_ptr<replay::TranscriptLineParser> transcript_parser() const override {
    return std::make_unique<replay::ClaudeTranscriptParser>();
  }
  void check_setup(const AgentContext& context) const override;
  vocabulary::ProviderCommand start(const AgentContext& context) const override;
  std::optional<vocabulary::ProviderCommand> structured_start(const AgentContext& context) const override;
  vocabulary::ProviderCommand continue_session(const AgentContext& context, const std::string& prompt) const override;
  void configure_auto_continue(const AgentContext& context) const override;
  void prepare_structured_sandbox(const AgentContext& context) const override;
  void collect_transcripts(const AgentContext& context) const override;
  SandboxRequirements sandbox_requirements(const AgentContext& context) const override;

  // The command `start`, `continue_session` and the full structured form share.
  vocabulary::ProviderCommand base_command(const AgentContext& context) const;

 private:
  std::string binary_;
  std::optional<std::string> disallowed_tools_;
  bool bare_;
};

// The inherited credential variables (ANTHROPIC_OAUTH_TOKEN, CLAUDE_CODE_OAUTH_TOKEN) the
// extra environment does not already name, when set and not empty.
EnvPairs claude_command_auth_env(const AgentContext& context);

// The Claude configuration folder's "projects" whose transcripts count for the agent, and the
// folder a transcript must lie in (a sandboxed agent's own home; nothing for one outside).
struct ClaudeProjects {
  std::filesystem::path projects;
  std::optional<std::filesystem::path> confined_to;
};

ClaudeProjects claude_projects(const AgentContext& context);

// The hook metadata file ("hook_session.env" in the runtime folder), read without following a
// link: its SESSION_ID and TRANSCRIPT_PATH values, each the last non-empty line of its kind.
struct HookSession {
  std::optional<std::string> session_id;             // the last SESSION_ID value
  std::optional<std::string> transcript_path;        // the last TRANSCRIPT_PATH value
  std::optional<std::string> first_transcript_path;  // the first non-blank one, trimmed
};
std::optional<HookSession> read_hook_session(const AgentContext& context);

}  // namespace zorvane::provider::claude
