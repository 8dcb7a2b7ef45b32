#pragma once

// The provider of Codex: its terminal commands, its home (configuration, stop hook, hook trust
// through the app server) and transcript collection.

#include "provider/common/agent_provider.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::provider::codex {

using namespace std::chrono_literals;

class CodexAgent : public AgentProvider {
 public:
  // `answer_limit` bounds each answer of the app server (its end of output otherwise).
  explicit CodexAgent(std::string binary = "codex", std::chrono::milliseconds answer_limit = 10s)
      : binary_(std::move(binary)), answer_limit_(answer_limit) {}

  std::string name() const override { return "codex"; }
  std::string default_model() const override { return "gpt-5.5"; }
  std::string binary() const override { return binary_; }
  bool needs_recovery_watchdog() const override { return false; }
  bool needs_autoloop_watcher() const override { return false; }
  bool needs_socat_sandbox() const override { return false; }
  std::optional<std::string> initial_tmux_input(const AgentContext&) const override { return std::nullopt; }
  std::optional<std::string> send_tmux_input(const AgentContext&, const std::string&) const override {
    return std::nullopt;
  }
  std::string sandbox_guest_binary_name() const override { return "codex"; }
  sandbox::SandboxLayout configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                  const std::filesystem::path& program) const override;
  std::unique_ptr<replay::TranscriptLineParser> transcript_parser() const override {
    return std::make_unique<replay::CodexTranscriptParser>();
  }
  void check_setup(const AgentContext& context) const override;
  vocabulary::ProviderCommand start(const AgentContext& context) const override;
  std::optional<vocabulary::ProviderCommand> structured_start(const AgentContext&) const override {
    return std::nullopt;
  }
  vocabulary::ProviderCommand continue_session(const AgentContext& context, const std::string& prompt) const override;
  void configure_auto_continue(const AgentContext& context) const override;
  void collect_transcripts(const AgentContext& context) const override;
  SandboxRequirements sandbox_requirements(const AgentContext& context) const override;

  vocabulary::ProviderCommand base_command(const AgentContext& context) const;

 private:
  std::string binary_;
  std::chrono::milliseconds answer_limit_;
};

// ".codex" in the sandbox home (sandboxed) or the agent home.
std::filesystem::path codex_home_dir(const AgentContext& context);

// The npm package root and the program's suffix below it ("/node_modules/.bin/codex" or
// "/node_modules/@openai/codex/bin/codex.js") of the program's canonical path.
std::optional<std::pair<std::string, std::string>> codex_bind_root_for_bin(const std::filesystem::path& program);

// The "-a" value of a permission mode.
std::string codex_approval(const std::string& permission_mode);

}  // namespace zorvane::provider::codex
