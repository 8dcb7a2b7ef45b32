#pragma once

// What the hidden sandbox-port command runs inside a sandboxed agent's network namespace: a relay
// serving 127.0.0.1:{port} there, each connection forwarded to the Unix socket of the agent's world
// capability proxy, and then the agent's program in place of this process once the port listens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::agent_control::relay {

// Forks the relay (a child that ends with the program), waits for its port at most `ready_limit`,
// then replaces this process with `command`. Returns only on a failure, with the exit status to end
// with after "Error: ..." on standard error: 2 without a command, 1 when the relay did not start in
// time, 127 when the program could not be started.
int relay_port_then_exec(std::uint16_t port, const std::filesystem::path& socket, std::vector<std::string> command,
                         std::chrono::milliseconds ready_limit);

}  // namespace zorvane::agent_control::relay
