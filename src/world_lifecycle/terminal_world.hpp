#pragma once

// A world run in a multiplexer terminal rather than as a child process: its sidecars' terminals,
// the wait for a free port, the tail of its log for failure reports, and the clean-up of relays
// left forwarding its ports. Everything blocks the calling thread.

#include "multiplexer/terminal.hpp"
#include "world/config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::world_lifecycle {

struct SidecarStart {
  std::filesystem::path world_dir;
  std::filesystem::path run_dir;
  std::string run_id;
  std::string session;
  // vaskel: the workspace of the world's pane.
  std::optional<std::string> placement;
  multiplexer::MultiplexerKind multiplexer = multiplexer::MultiplexerKind::Tmux;
  multiplexer::EnvPairs env;
  // tmux: put before each sidecar's window name, so worlds sharing a session keep theirs apart.
  std::string window_prefix;
};

// The name with every character but ASCII letters, digits, "-", "_" and "." as one "_" (an
// ill-formed UTF-8 run counts as one character, as U+FFFD would).
std::string sanitize_terminal_name(std::string_view name);

// "sidecar-{i}-{name}": the name sanitized as it is, surrounding spaces included ("sidecar" for a
// blank or missing name).
std::string sidecar_label(std::size_t index, const std::optional<std::string>& name);

// Starts each sidecar with a command, in order (their numbers count the skipped ones too), from
// a script runtime/{label}.sh in the run folder that sources runtime/{label}.env (0600, where the
// secret-like variables go) and output appended to logs/{label}.log; only the public variables go
// on the multiplexer's command line. `started` gets each target as it starts. Throws util::Error:
// an I/O error's text, or "failed to start sidecar '{label}': {error}\ncommand file: {script}\nlog
// file: {log}".
void start_sidecars(const std::vector<world::SidecarConfig>& sidecars, const SidecarStart& start,
                    const std::function<void(multiplexer::MultiplexerTarget)>& started);

// Probes 127.0.0.1:`port` every 250 ms until nothing accepts; the first probe comes at once.
// `sleep` waits between probes (and may throw to give up). Throws util::Error "port {} is still in
// use after {}s".
void wait_for_free_port(std::uint16_t port, std::chrono::seconds limit,
                        const std::function<void(std::chrono::milliseconds)>& sleep);

// "last 80 log lines:\n{lines}", "log file is empty" or "failed to read log file: {}".
std::string log_tail(const std::filesystem::path& log_file);

// Kills (kill -9) this user's socat processes whose command line holds "TCP:localhost:{port}"
// followed by a non-digit or its end, for one of the ports. Every failure is ignored.
void kill_port_relays(const std::vector<std::uint16_t>& ports);

}  // namespace zorvane::world_lifecycle
