// Recognising an agent program typed into an attached terminal.

#include "daemon/server/terminal_stream.hpp"
#include "util/utf8.hpp"

#include <array>
#include <functional>

namespace zorvane::daemon::server {

namespace {

// Length of the UTF-8 sequence that starts with this byte of well-formed text.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// The words of well-formed UTF-8 text, split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[pos]));
    if (pos + length > text.size()) length = text.size() - pos;
    const bool space = util::is_unicode_whitespace(code_point_at(text, pos, length));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The last component of a path; trailing slashes do not count.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_prefix_word(std::string_view word) {
  return word.find('=') != std::string_view::npos || word == "env" || word == "sudo" || word == "command";
}

}  // namespace

std::optional<std::string> recognized_agent_provider(std::string_view line) {
  const std::string text = util::from_utf8_lossy(line);
  for (std::string_view word : words(text)) {
    if (is_prefix_word(word)) continue;
    const std::string_view program = file_name(word);
    for (std::string_view provider : std::array<std::string_view, 3>{"claude", "codex", "kimi"}) {
      if (program == provider) return std::string(provider);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

async::Task<void> detect_agent_command(SharedState state, std::string runtime_id, std::vector<std::string> lines) {
  for (const std::string& line : lines) {
    const std::optional<std::string> provider = recognized_agent_provider(line);
    if (!provider) continue;
    std::function<bool(protocol::RuntimeDescriptor&)> show = [&provider](protocol::RuntimeDescriptor& descriptor) {
      descriptor.title = *provider;
      descriptor.agent = protocol::RuntimeAgent{*provider, std::nullopt};
      return true;
    };
    const std::optional<RuntimeTable::Saves> saves = co_await state->runtimes.update(runtime_id, std::move(show));
    if (saves) co_await saves->reported();
  }
}

}  // namespace zorvane::daemon::server
