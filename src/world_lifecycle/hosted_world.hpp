#pragma once

// A world a caller hosts in a multiplexer terminal and keeps a handle to (the Python module's
// World): its configuration, the terminal, sidecars and capability proxies of its last start, and
// the start, health wait and teardown over the multiplexer drivers. Everything blocks the calling
// thread.

#include "multiplexer/target.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "world/config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::world_lifecycle {

struct HostedWorld {
  std::filesystem::path dir;
  world::WorldConfig world_config;
  // world.toml as JSON, every table kept, members sorted by key.
  nlohmann::json config;
  std::string base_path = "/";
  std::vector<multiplexer::MultiplexerTarget> sidecar_targets;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> command_file;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> run_file;
  std::optional<std::string> run_id;
  std::optional<std::filesystem::path> shm_dir;
  std::optional<std::filesystem::path> resume_path;
  std::optional<std::string> operator_token;
  std::optional<std::string> spectator_token;
  // Kept until a stop has ended it, so a stop that failed is retried on the same exact target.
  std::optional<multiplexer::MultiplexerTarget> terminal_target;
  // One per sandboxed agent connected; stopped by the teardown before the terminals, and when the
  // world is dropped (nobody could reach them again).
  std::vector<proxy::WorldCapabilityProxy> capability_proxies;
  std::uint64_t health_timeout = 30;
  std::uint64_t port_wait = 120;
  std::optional<std::uint16_t> port;
  // The number in the names of this world's tmux windows ("world-{n}", "agent-{n}-{i}"): the first
  // one free in the session, so two worlds in one session never share a window name.
  std::uint32_t terminal_index = 0;
  std::uint32_t next_agent_index = 0;
  bool record = false;
};

// The `command` array of the [run] table: whether there is one, and its text items.
bool world_uses_run_command(const HostedWorld& world);
std::optional<std::vector<std::string>> run_command_or_none(const HostedWorld& world);
std::optional<std::vector<std::string>> replay_command_or_none(const HostedWorld& world);
// "http://localhost:{port}{base_path}" without trailing "/"; fails before a start.
std::string world_url(const HostedWorld& world);
std::uint16_t require_world_port(const HostedWorld& world);

struct HostedWorldStart {
  std::uint16_t port = 8080;
  std::optional<std::filesystem::path> run_dir;
  std::string base_path = "/";
  bool record = false;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> resume;
  std::uint64_t health_timeout = 30;
  std::uint64_t port_wait = 120;
  std::optional<std::filesystem::path> command_file;
  std::optional<std::filesystem::path> log_file;
  std::string multiplexer = "tmux";
  // Blank: "{world folder}-{UTC stamp}" for tmux, "default" for vaskel.
  std::optional<std::string> terminal_session;
};

// Waits between the port and health checks; may throw to give up (Ctrl+C), and the start then
// tears down what it made, with the outcome "interrupted", before the exception goes on.
using PauseFunction = std::function<void(std::chrono::milliseconds)>;

// Starts the world from its command file in a terminal of its own (in a tmux session that holds
// other worlds, under the first free "world-{n}"), its sidecars beside it, records and registers
// the run (inside a sandbox through the agent control socket's run kinds) and checks /api.md at
// once and then at growing pauses (world::health_pause) until a 200. Every failure after the
// terminal started tears it down first. Throws util::Error.
struct HostedWorldStarted {
  // The command the command file runs.
  std::vector<std::string> command;
  std::string url;
};
HostedWorldStarted start_hosted_world(HostedWorld& world, const HostedWorldStart& start, const PauseFunction& pause);

// Whether the terminal of the last start still runs.
bool hosted_world_running(const HostedWorld& world);

// Stops the sidecars, the capability proxies, then the world's own terminal (Ctrl-C, `grace`,
// kill), touching no other window; records `outcome` and takes the registration back. Throws
// util::Error when the terminal outlives its stop (kept for the next stop) or the record fails.
void stop_hosted_world(HostedWorld& world, std::chrono::milliseconds grace, const std::string& outcome);

// A user's stop: `stop_hosted_world` with the outcome "stopped", then, even when that throws, the
// socat relays left on the world's port and its capability proxies' ports (see kill_port_relays).
void stop_hosted_world_and_relays(HostedWorld& world, std::chrono::milliseconds grace);

// The world's own variables as its process sees them (none without a [run] command).
std::vector<std::pair<std::string, std::string>> hosted_world_env(const HostedWorld& world, std::uint16_t port);

}  // namespace zorvane::world_lifecycle
