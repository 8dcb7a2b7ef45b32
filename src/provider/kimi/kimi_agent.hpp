#pragma once

// The provider of Kimi: terminal commands (the first prompt is typed), its home (configuration,
// stop hook, frozen update check) and transcript collection.

#include "provider/common/agent_provider.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::provider::kimi {

// The vendor's documented base address of the Kimi coding API.
inline constexpr const char* kKimiCodingBaseUrl = "https://api.kimi.com/coding/v1";

class KimiAgent : public AgentProvider {
 public:
  explicit KimiAgent(std::string binary = "kimi") : binary_(std::move(binary)) {}

  std::string name() const override { return "kimi"; }
  std::string default_model() const override { return "kimi-code/kimi-for-coding"; }
  std::string binary() const override { return binary_; }
  bool needs_recovery_watchdog() const override { return false; }
  bool needs_autoloop_watcher() const override { return true; }
  bool needs_socat_sandbox() const override { return false; }
  std::optional<std::string> initial_tmux_input(const AgentContext& context) const override;
  std::optional<std::string> send_tmux_input(const AgentContext&, const std::string& prompt) const override {
    return prompt;
  }
  std::string sandbox_guest_binary_name() const override { return "kimi"; }
  sandbox::SandboxLayout configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                  const std::filesystem::path& program) const override;
  std::unique_ptr<replay::TranscriptLineParser> transcript_parser() const override {
    return std::make_unique<replay::KimiTranscriptParser>();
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
};

// ".kimi-code" in the sandbox home (sandboxed) or the agent home.
std::filesystem::path kimi_home_dir(const AgentContext& context);
std::filesystem::path kimi_stop_hook_path(const AgentContext& context);
// config.toml, every value an escaped TOML string.
std::string kimi_config_toml(const AgentContext& context);
// A TOML basic string holding `text`.
std::string toml_string(const std::string& text);

}  // namespace zorvane::provider::kimi
