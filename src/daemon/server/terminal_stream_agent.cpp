// Recognising an agent program typed into an attached terminal.

#include "daemon/server/terminal_stream.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

#include <array>
#include <functional>

namespace zorvane::daemon::server {

namespace {

// The words of well-formed UTF-8 text, split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Sequence sequence = utf8::decode(text, pos);
    // When decode gives length 0, the step is taken from subpart instead.
    const std::size_t length = sequence.length != 0 ? sequence.length : sequence.subpart;
    const bool space = util::is_unicode_whitespace(sequence.code_point);
    // A white-space character closes the open word, which spans from its first byte up to this
    // character.
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  // A word that runs to the end of the text has no closing space, so it is added here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The last component of a path; trailing slashes do not count.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A lone "/" keeps its slash and gives an empty name; "/usr/bin/claude/" gives "claude".
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// These words are skipped before the program: any word containing '=' (an assignment such as
// FOO=1), and the launchers env, sudo and command.
bool is_prefix_word(std::string_view word) {
  return word.find('=') != std::string_view::npos || word == "env" || word == "sudo" || word == "command";
}

}  // namespace

std::optional<std::string> recognized_agent_provider(std::string_view line) {
  // The typed bytes are made well-formed first, because words() expects well-formed UTF-8.
  const std::string text = utf8::lossy(line);
  // Only the first word that is not a prefix word is checked. "sudo FOO=1 /usr/bin/codex -x" skips
  // sudo and FOO=1 and matches codex, while "git claude" stops at git with none.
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
  // Lines are handled in order, each with its own update, so a later matching line overwrites the
  // title and agent that an earlier one set.
  for (const std::string& line : lines) {
    const std::optional<std::string> provider = recognized_agent_provider(line);
    if (!provider) continue;
    std::function<bool(daemon_api::protocol::RuntimeDescriptor&)> show =
        [&provider](daemon_api::protocol::RuntimeDescriptor& descriptor) {
          descriptor.title = *provider;
          descriptor.agent = daemon_api::protocol::RuntimeAgent{*provider, std::nullopt};
          return true;
        };
    // When the update returns saves, the coroutine waits until they are reported before looking at
    // the next line.
    const std::optional<RuntimeTable::Saves> saves = co_await state->runtimes.update(runtime_id, std::move(show));
    if (saves) co_await saves->reported();
  }
}

}  // namespace zorvane::daemon::server
