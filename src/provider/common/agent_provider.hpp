#pragma once

// One outside coding agent (Claude Code, Codex, Kimi) as the system drives it. Operations are
// listed in their slot order. Those taking a context validate its paths, then its settings,
// first (except the answers that say otherwise). Failures throw ProviderError.

#include "provider/common/context.hpp"
#include "replay/transcript_parser.hpp"
#include "sandbox/layout.hpp"
#include "vocabulary/provider_command.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::provider {

class AgentProvider {
 public:
  virtual ~AgentProvider() = default;

  virtual std::string name() const = 0;
  virtual std::string default_model() const = 0;
  // The explicit program given when the provider was built, else the default program.
  virtual std::string binary() const = 0;
  virtual bool needs_recovery_watchdog() const = 0;
  virtual bool needs_autoloop_watcher() const = 0;
  virtual bool needs_socat_sandbox() const = 0;
  // Typed into the terminal after `start`; none when the prompt is on the command line (and
  // none for invalid settings).
  virtual std::optional<std::string> initial_tmux_input(const AgentContext& context) const = 0;
  // Typed after a `continue_session` command.
  virtual std::optional<std::string> send_tmux_input(const AgentContext& context, const std::string& prompt) const = 0;
  virtual std::string sandbox_guest_binary_name() const = 0;
  // The layout with the kind's additions for the resolved program; never fails.
  virtual sandbox::SandboxLayout configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                          const std::filesystem::path& program) const = 0;
  // A new parser of the kind's transcript dialect.
  virtual std::unique_ptr<replay::TranscriptLineParser> transcript_parser() const = 0;
  // Validates, then requires the program ("claude CLI", "codex CLI", "kimi CLI").
  virtual void check_setup(const AgentContext& context) const = 0;
  virtual vocabulary::ProviderCommand start(const AgentContext& context) const = 0;
  // None when the kind has no structured mode (then without validating).
  virtual std::optional<vocabulary::ProviderCommand> structured_start(const AgentContext& context) const = 0;
  // A blank prompt fails with "prompt is required"; the session id comes from the manifest.
  virtual vocabulary::ProviderCommand continue_session(const AgentContext& context,
                                                       const std::string& prompt) const = 0;
  // Writes the hook and home files that keep a terminal agent going.
  virtual void configure_auto_continue(const AgentContext& context) const = 0;
  // Writes what the sandbox of a sandboxed structured session binds (its home and the kind's own
  // files), which a terminal agent gets from configure_auto_continue. Nothing for a kind without
  // structured sessions.
  virtual void prepare_structured_sandbox(const AgentContext&) const {}
  // Copies the session's transcript into the transcript folder and records the session id.
  virtual void collect_transcripts(const AgentContext& context) const = 0;
  virtual SandboxRequirements sandbox_requirements(const AgentContext& context) const = 0;
};

}  // namespace zorvane::provider
