/*
 * Builds an Agent from the constructor's arguments, read by position in the order of
 * AgentClass::kConstructor, with fixed defaults for the text parameters that were not given. It
 * raises util::Error for a runtime other than 'zorvane', 'tmux' or 'vaskel', and for an install
 * string the policy parser refuses. The runtime is checked before the install policy. name, dir
 * and run_name are assigned only when they were passed, so the Agent's own values stay in place
 * otherwise.
 */
#include "agent.hpp"

#include "provider/install_policy.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <variant>

namespace zorvane::python {

namespace {

// Used for auto_continue_prompt when the caller passes none.
constexpr const char* kDefaultAutoContinue = "Please don't stop. Just continue doing whatever you want to do.";

}  // namespace

Agent AgentClass::construct(const binding::Args& args) {
  Agent agent;
  agent.provider = args.text(0);
  agent.model = args.text(1);
  const auto name = args.optional_text(2);
  const auto dir = args.optional_path(3);
  agent.workspace_dir = args.optional_path(4);
  const auto run_name = args.optional_text(5);
  agent.binary = args.optional_path(6);
  agent.version = args.optional_text(7);
  const std::string install = args.text(8, "prompt");
  agent.permission_mode = args.text(9, "bypassPermissions");
  agent.auto_continue_prompt = args.text(10, kDefaultAutoContinue);
  agent.runtime = args.text(11, "tmux");
  agent.terminal_session = args.optional_text(12);
  agent.terminal_name = args.optional_text(13);
  agent.bare = args.flag(14);
  agent.extra_args = args.text_list(15);
  agent.sandbox = args.flag(16);
  agent.claude_native_sandbox = args.flag(17);
  if (agent.runtime != "zorvane" && agent.runtime != "tmux" && agent.runtime != "vaskel") {
    throw util::Error("unsupported agent runtime " + agent.runtime + "; expected 'zorvane', 'tmux', or 'vaskel'");
  }
  // The parser returns either a policy or an error message; the message becomes the raised error
  // text.
  auto policy = provider::install_policy_from_str(install);
  if (auto* message = std::get_if<std::string>(&policy)) throw util::Error(*message);
  agent.install = std::get<vocabulary::InstallPolicy>(policy);
  // The optional arguments are applied after both checks, so a rejected call never assigns them.
  if (name) agent.name = *name;
  if (dir) agent.dir = *dir;
  if (run_name) agent.run_name = *run_name;
  return agent;
}

}  // namespace zorvane::python
