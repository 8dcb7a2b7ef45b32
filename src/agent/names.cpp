/*
 * Derives an agent's names and paths from caller input: a sanitised name that falls back to
 * "agent", an absolute directory, a display name taken from the environment pairs, a terminal name
 * per operation, and the multiplexer target expected before a start.
 */
#include "agent/names.hpp"

#include "multiplexer/tmux.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

#include <cctype>
#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

std::string sanitize_agent_name(const std::string& name) {
  std::string safe;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      const bool kept = std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_';
      safe += kept ? static_cast<char>(byte) : '_';
      ++i;
      continue;
    }
    // One "_" per character; an ill-formed stretch counts as the one character replacing it.
    const utf8::Sequence sequence = utf8::decode(name, i);
    safe += '_';
    // A well-formed sequence is skipped by its length, an ill-formed one by its subpart, so a
    // two-byte é gives a single "_".
    i += sequence.length != 0 ? sequence.length : sequence.subpart;
  }
  return safe.empty() ? "agent" : safe;
}

fs::path absolutize_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  // If the current directory cannot be read the result stays relative, joined onto ".".
  if (ec) base = ".";
  return base / path;
}

std::optional<std::string> agent_display_name_from_env(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) {
    if (name == "WORLD_AGENT_NAME" && !util::is_blank(value)) return value;
  }
  return std::nullopt;
}

std::string multiplexer_target_name(const std::string& agent_name, const std::string& operation) {
  const std::string safe = sanitize_agent_name(agent_name);
  // E.g. "my bot" with "send" gives "my_bot-send", and with "start" just "my_bot".
  return operation == "start" ? safe : safe + "-" + operation;
}

multiplexer::MultiplexerTarget planned_terminal_target(multiplexer::MultiplexerKind kind, const std::string& session,
                                                       const std::optional<std::string>& terminal_name) {
  if (kind == multiplexer::MultiplexerKind::Tmux) {
    multiplexer::TmuxTarget target;
    target.session = multiplexer::tmux::safe_name(session);
    if (terminal_name) target.window = multiplexer::tmux::safe_name(*terminal_name);
    return target;
  }
  multiplexer::VaskelTarget target;
  target.session = session;
  // Unlike the tmux names, the vaskel session is kept exactly as given, and a missing terminal
  // name becomes "agent".
  target.agent_name = terminal_name.value_or("agent");
  return target;
}

}  // namespace zorvane::agent
