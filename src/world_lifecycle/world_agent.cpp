// The agent of a world run: named, placed, joined to the world and started in a terminal.
#include "agent/names.hpp"
#include "agent/start.hpp"
#include "provider/registry/build_provider.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "run/agent_dir.hpp"
#include "run/create.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "util/error.hpp"
#include "world_lifecycle/world_run.hpp"

#include <memory>
#include <system_error>

namespace zorvane::world_lifecycle {

namespace fs = std::filesystem;

StartedWorldAgent start_world_agent(const world::WorldConfig& config, const WorldRunOptions& options,
                                    const fs::path& run_dir, const fs::path& run_file, const std::string& world_url,
                                    std::vector<proxy::WorldCapabilityProxy>& proxies) {
  // options.agent is dereferenced without a check, so a caller must call this only when an agent
  // kind was given; run_world calls it only inside `if (options.agent)`.
  const std::string kind = *options.agent;
  const std::unique_ptr<provider::AgentProvider> provider = provider::build_provider(kind, std::nullopt, false);
  // The display name falls back to the agent kind, and a display name whose slug comes out empty
  // gets the slug "agent", so the default folder run_dir/agents/{slug} always has a last
  // component.
  const std::string display = options.agent_name.value_or(kind);
  std::string slug = run::name_slug(display);
  if (slug.empty()) slug = "agent";
  const fs::path agent_dir = options.agent_dir ? agent::absolutize_path(*options.agent_dir) : run_dir / "agents" / slug;
  // A sandboxed agent is told of its own world capability proxy instead of the world. Claude's
  // sandbox sends its HTTP traffic through the proxy as a forward proxy; the others address it.
  std::string agent_url = world_url;
  std::optional<std::uint16_t> proxy_port;
  if (options.sandbox) {
    // The proxy is pushed into the caller's vector before anything else can fail, so a later throw
    // leaves it there. It guards the world with the agent's world_session.txt as the X-Session
    // token and listens on the socket sandbox::world_proxy_socket names for the agent folder.
    proxies.push_back(proxy::start_proxy({world_url,
                                          "world",
                                          agent_dir / "world_session.txt",
                                          "X-Session",
                                          {},
                                          sandbox::world_proxy_socket(agent_dir)}));
    proxy_port = proxies.back().port();
    agent_url = provider->name() == "claude" && provider->needs_socat_sandbox()
                    ? "http://world"
                    : "http://world:" + std::to_string(*proxy_port);
  }
  const std::string model = options.model.value_or(provider->default_model());

  AgentConnectOptions join;
  join.port = options.port;
  join.base_path = "/";
  join.agent_name = display;
  join.run_name = slug;
  join.backend = kind;
  join.model = model;
  join.agent_session_dir = agent_dir;
  join.base_url = agent_url;
  join.internal_base_url = world_url;
  join.run_file = run_file;
  // The agent is given agent_url, the proxy address when sandboxed, as base_url, while
  // internal_base_url keeps the world's own URL.
  AgentConnection connection = connect_agent(join);

  agent::AgentStartOptions start;
  start.provider = kind;
  start.name = slug;
  start.dir = agent_dir;
  start.model = model;
  start.permission_mode = "bypassPermissions";
  start.initial_prompt = "Begin.";
  start.system_prompt = std::string(kWorldAgentSystemPrompt);
  start.auto_continue_prompt = "Please don't stop. Just continue doing whatever you want to do.";
  start.multiplexer = options.multiplexer;
  start.terminal_session = options.terminal_session;
  start.terminal_name = options.terminal_name;
  // The connection's variables come first; connection is not used after this move. The proxy port
  // and then the sandbox transport variables are appended after them.
  start.env = std::move(connection.env);
  if (proxy_port) start.env.emplace_back("ZORVANE_WORLD_HTTP_PROXY_PORT", std::to_string(*proxy_port));
  const world::EnvList transport = sandbox::Sandbox::configure(config).agent_connect_env(options.port);
  start.env.insert(start.env.end(), transport.begin(), transport.end());
  start.run_file = run_file;
  start.sandbox = options.sandbox;
  start.sandbox_settings = config.sandbox;
  start.version = options.agent_version;
  start.install = options.agent_install;
  const agent::StartedAgent started = agent::start_agent(start);

  // Run after start_agent returns, so the run file reflects what the start left in the agent
  // folder.
  run::refresh_agent_from_dir(run_file, agent_dir, slug, display, slug, kind, model);
  return {started.agent_dir, started.terminal.attach_command};
}

}  // namespace zorvane::world_lifecycle
