/*
 * Maps an agent kind name to its provider object, using the caller's program when one is given and
 * otherwise a program named after the kind.
 */
#include "provider/registry/build_provider.hpp"

#include "provider/claude/claude_agent.hpp"
#include "provider/codex/codex_agent.hpp"
#include "provider/kimi/kimi_agent.hpp"
#include "util/error.hpp"

namespace zorvane::provider {

std::unique_ptr<AgentProvider> build_provider(const std::string& kind, const std::optional<std::string>& program,
                                              bool bare) {
  if (kind == "kimi") return std::make_unique<kimi::KimiAgent>(program.value_or("kimi"));
  if (kind == "codex") return std::make_unique<codex::CodexAgent>(program.value_or("codex"));
  if (kind == "claude") return std::make_unique<claude::ClaudeAgent>(program.value_or("claude"), bare);
  // Matching is exact and case-sensitive, so "Claude" or an empty kind ends up here.
  throw util::Error("unknown agent kind '" + kind + "'");
}

}  // namespace zorvane::provider
