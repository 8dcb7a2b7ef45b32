/*
 * Builds the launch spec that a structured session worker runs, and copies an ended agent's
 * transcripts back into its directory. prepare_agent_runtime runs the common start preparation and
 * asks the provider for its structured command. When the context has a sandbox, it wraps that
 * command, then copies the prepared paths into the spec. refresh_agent_transcripts rebuilds a
 * minimal context from the agent directory alone so the provider can collect transcripts without
 * the original start options. SessionPreparation maps the session service's requests onto these
 * two functions.
 */
#include "agent/prepare_runtime.hpp"

#include "agent/names.hpp"
#include "agent/prepare.hpp"
#include "json/codec.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/manifest.hpp"
#include "provider/registry/build_provider.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/network.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

namespace {

// The model recorded in the manifest, or the provider's default when the manifest is missing,
// unreadable or names none.
std::string recorded_model(const fs::path& manifest_file, const provider::AgentProvider& provider) {
  // Read and decode failures caught as error::Error are not propagated, so a corrupt manifest
  // gives the default model rather than failing the refresh.
  try {
    if (const auto text = util::read_file_if_exists(manifest_file)) {
      const auto manifest = json::decode<provider::AgentManifest>(*text);
      // A blank recorded model counts as no model, so an empty or whitespace-only entry also falls
      // back to the default.
      if (!util::is_blank(manifest.model)) return manifest.model;
    }
  } catch (const error::Error&) {
    // Falls back to the default below.
  }
  return provider.default_model();
}

}  // namespace

agent_runtime::AgentRuntimeSpec prepare_agent_runtime(const AgentStartOptions& options) {
  // Failures after this call are thrown as util::Error without a "failed" report in events.jsonl,
  // unlike start_agent, which reports its command failure.
  PreparedStart prepared = prepare_agent_start(options);
  const provider::AgentProvider& agent = *prepared.provider;
  const provider::AgentContext& context = prepared.context;
  std::optional<vocabulary::ProviderCommand> command;
  try {
    command = agent.structured_start(context);
  } catch (const vocabulary::ProviderError& error) {
    throw util::Error("failed to build structured " + agent.name() + " command: " + error.what());
  }
  // A provider without structured sessions returns an empty optional here rather than throwing.
  if (!command) throw util::Error(agent.name() + " does not support structured sessions");
  if (context.sandbox) {
    try {
      sandbox::validate_runtime(*context.sandbox, agent.needs_socat_sandbox());
      command = sandbox::wrap_command_unchecked(context.paths, *context.sandbox, std::move(*command));
      // The private network is applied last, so it wraps the already sandboxed command and sits
      // outermost.
      command = sandbox::with_private_network(*context.sandbox, sandbox::slirp4netns_program(), std::move(*command));
    } catch (const error::Error& error) {
      throw util::Error("failed to build structured " + agent.name() + " sandbox command: " + error.what());
    }
  }
  agent_runtime::AgentRuntimeSpec runtime;
  runtime.command = std::move(*command);
  runtime.agent_dir = prepared.agent_dir;
  runtime.workspace_dir = context.paths.workspace_dir;
  runtime.runtime_dir = context.paths.runtime_dir;
  runtime.manifest_file = context.paths.manifest_file;
  runtime.provider_home_dir = context.sandbox ? provider::sandbox_home_dir(context) : prepared.agent_dir / "home";
  // SessionPreparation always sets structured, so specs built through it never record the
  // workspace.
  runtime.record_workspace = !options.bare && !options.structured;
  return runtime;
}

bool refresh_agent_transcripts(const std::string& provider_name, const std::optional<std::string>& binary,
                               const fs::path& agent_dir, bool sandboxed, bool bare) {
  const fs::path dir = absolutize_path(agent_dir);
  const auto agent = provider::build_provider(provider_name, binary, bare);
  provider::AgentContext context;
  context.paths = agent_paths(dir, dir / "workspace");
  context.settings.model = recorded_model(context.paths.manifest_file, *agent);
  // The permission mode and the three prompts all get the same fixed text; only the model, the
  // paths and the sandbox flag reflect the agent itself.
  for (std::string* setting : {&context.settings.permission_mode, &context.settings.initial_prompt,
                               &context.settings.lifecycle_prompt, &context.settings.auto_continue_prompt}) {
    *setting = "usage-snapshot";
  }
  context.settings.sandboxed = sandboxed;
  try {
    // The directories are created before collecting so the provider has somewhere to copy into;
    // its ProviderError keeps only its text.
    context.paths.create_dirs();
    agent->collect_transcripts(context);
  } catch (const vocabulary::ProviderError& error) {
    throw util::Error(error.what());
  }
  std::error_code ignored;
  // The error_code overload returns false instead of throwing when the runtime folder is missing
  // or unreadable.
  return fs::is_regular_file(dir / "runtime" / "active.json", ignored);
}

agent_runtime::AgentRuntimeSpec SessionPreparation::prepare(const agent_runtime::service::PrepareRequest& request) {
  AgentStartOptions options;
  options.provider = request.provider;
  options.name = request.name;
  options.dir = request.agent_dir;
  options.workspace_dir = request.workspace;
  options.permission_mode = "auto";
  options.run_file = request.run_file;
  options.version = request.version;
  options.install = request.install_policy;
  options.structured = true;
  return prepare_agent_runtime(options);
}

void SessionPreparation::refresh_transcripts(const std::string& provider, const fs::path& agent_dir) {
  // No explicit binary, not sandboxed and not bare.
  refresh_agent_transcripts(provider, std::nullopt, agent_dir, false, false);
}

}  // namespace zorvane::agent
