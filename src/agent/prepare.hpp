#pragma once

// Preparing an agent the same way for every runtime: its program found or installed, its
// provider built, its directory laid out, prompt written, workspace prepared, sandbox layout
// built, setup checked, hooks installed and the program's resolution recorded.

#include "agent/operation_log.hpp"
#include "agent/options.hpp"
#include "provider/common/agent_provider.hpp"
#include "provider/installation/resolution.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::agent {

inline constexpr std::string_view kLifecyclePrompt =
    "You will be reset in 5 minutes. Update your workspace memory files now.";

// What a terminal run of an agent is: its start, or a send (a further prompt, a new run of the
// program that continues its recorded session).
enum class Operation { Start, Send };
// "agent.start" or "agent.send".
std::string operation_name(Operation operation);
// runtime/start.sh or runtime/send.sh.
std::filesystem::path command_file_for(const std::filesystem::path& runtime_dir, Operation operation);

// An agent laid out for its start, whatever runtime then runs it.
struct PreparedStart {
  provider::AgentContext context;
  std::filesystem::path agent_dir;
  std::filesystem::path events_file;
  std::unique_ptr<provider::AgentProvider> provider;
};

// The standard layout of an agent directory around its workspace.
vocabulary::AgentPaths agent_paths(const std::filesystem::path& agent_dir, const std::filesystem::path& workspace);

// Throws util::Error with the step's text; from creating the directories on, a failure is also
// appended to events.jsonl as a "failed" report of the operation. A send finds its program with
// resolve_agent_provider_binary (nothing installed, nothing recorded) and writes no prompt file.
PreparedStart prepare_agent_start(const AgentStartOptions& options, Operation operation = Operation::Start);

// The program of an agent that was started before: the explicit one, else the resolution its start
// recorded in provider_resolution.json, checked against the request; never installs. Throws
// util::Error: the resolver's text, "failed to read {}: {}", "recorded provider '{}' does not
// match requested provider '{}'", "recorded {} version {} does not match requested version {}",
// "recorded {} binary is no longer valid: {}".
std::filesystem::path resolve_agent_provider_binary(const std::filesystem::path& runtime_dir,
                                                    const std::string& provider,
                                                    const std::optional<std::string>& binary,
                                                    const std::optional<std::string>& version);

// The layout of a sandboxed agent. Throws util::Error.
sandbox::SandboxLayout build_sandbox_layout(const provider::AgentContext& context,
                                            const provider::AgentProvider& provider,
                                            const std::optional<std::string>& binary,
                                            const world::SandboxConfig& settings);

// The canonical path of an agent program that exists, is a regular file and is not empty.
// Throws util::Error.
std::filesystem::path canonicalize_if_possible(const std::filesystem::path& path);

// provider_resolution.json in the agent directory. Throws util::Error "failed to write {}: {}".
void write_provider_resolution(const std::filesystem::path& agent_dir,
                               const provider::installation::ResolvedProviderBinary& resolved);

// The operation's "failed" report, with the planned terminal when a session was given (the
// request's terminal name as window, whatever window the operation would open).
OperationReport failure_report(const provider::AgentContext& context, const AgentStartOptions& options,
                               const std::string& error, Operation operation = Operation::Start);

// Appends the failure report, ignoring a failure to append, and throws util::Error(error).
[[noreturn]] void report_and_throw(const provider::AgentContext& context, const AgentStartOptions& options,
                                   const std::filesystem::path& events_file, const std::string& error,
                                   Operation operation = Operation::Start);

}  // namespace zorvane::agent
