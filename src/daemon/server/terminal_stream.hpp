#pragma once

// The live terminal stream an attach_terminal request turns its connection into (the stream
// itself is declared with the other handlers): its notices, and the recognition of agent
// programs typed into a terminal.

#include "async/asio.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/state.hpp"
#include "daemon/terminal/pty.hpp"
#include "daemon/terminal/runtime.hpp"
#include "daemon_api/protocol/frame_batch.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::server {

// Largest terminal-bytes frame a transcript is cut into.
inline constexpr std::size_t kTranscriptFrameBytes = 1024 * 1024;

inline constexpr std::string_view kRefusedOnStream = "this request is not valid on a terminal stream";

// Registration of an interactive stream with its terminal; unregisters it when dropped, so the
// terminal sizes itself from the interactive clients that remain.
class InteractiveClientGuard {
 public:
  InteractiveClientGuard(std::string client_id, std::shared_ptr<terminal::TerminalRuntime> terminal);
  ~InteractiveClientGuard();
  InteractiveClientGuard(const InteractiveClientGuard&) = delete;
  InteractiveClientGuard& operator=(const InteractiveClientGuard&) = delete;

 private:
  std::string client_id_;
  std::shared_ptr<terminal::TerminalRuntime> terminal_;
};

// Adds the output announcement "terminal-output" {sequence}; the caller adds the bytes frame
// after it. Throws protocol::ProtocolError.
void add_terminal_output(daemon_api::protocol::FrameBatch& batch, std::uint64_t sequence);

// Adds the size announcement "terminal-resized" {rows, cols}. Throws protocol::ProtocolError.
void add_terminal_size(daemon_api::protocol::FrameBatch& batch, terminal::PtySize size);

// "claude", "codex" or "kimi" when the command line runs that program (after assignments and
// the words env, sudo and command), else none.
std::optional<std::string> recognized_agent_provider(std::string_view line);

// For each completed line that runs an agent program, shows that provider in the runtime's title
// and agent and saves catalog.json; the last such line wins. Throws util::Error when the save
// fails.
async::Task<void> detect_agent_command(SharedState state, std::string runtime_id, std::vector<std::string> lines);

}  // namespace zorvane::daemon::server
