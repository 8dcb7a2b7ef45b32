/*
 * Reads the KEY=value files that hooks leave and maps sandbox paths in them back to the host.
 * read_hook_value answers nothing for a missing file, a read failure or text that is not valid
 * UTF-8. map_runtime_path translates only the /home/agent/ prefix.
 */
#include "agent_recovery/hook_files.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/lines.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"

namespace zorvane::agent_recovery {

std::optional<std::string> read_hook_value(const std::filesystem::path& file, std::string_view key) {
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const util::IoError&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  for (const std::string_view line : util::split_lines(text)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the trimmed key is compared; the first line whose key matches decides the result, even
    // when its value is empty.
    if (util::trim_unicode(line.substr(0, equals)) != key) continue;
    std::string_view value = util::trim_unicode(line.substr(equals + 1));
    // Shell-quoted values are unquoted first; if unquoting fails, the value falls through to plain
    // quote stripping.
    if (value.starts_with("$'") || value.find('\\') != std::string_view::npos) {
      if (std::optional<std::string> word = util::unquote_shell_word(value)) return word;
    }
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    while (value.starts_with('\'')) value.remove_prefix(1);
    while (value.ends_with('\'')) value.remove_suffix(1);
    // Quotes are stripped at each end on their own, so a value written as 'x with only a leading
    // quote gives x.
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> map_runtime_path(const std::filesystem::path& agent_dir, std::string_view path) {
  if (path.empty()) return std::nullopt;
  constexpr std::string_view kGuestHome = "/home/agent/";
  // The prefix must include its trailing slash, so "/home/agent" alone and "/home/agentx" come
  // back unchanged.
  if (path.starts_with(kGuestHome)) return agent_dir / "sandbox-home" / path.substr(kGuestHome.size());
  return std::filesystem::path(path);
}

}  // namespace zorvane::agent_recovery
