/*
 * Finds an agent's folders, maps guest paths to host ones and reads environment settings for the
 * providers. A sandboxed agent uses the "sandbox-home" folder, an unsandboxed one its configured
 * home. Pairs from settings.extra_env take precedence over the process environment, with the last
 * pair counting. Failures throw ProviderError InvalidConfig or Io.
 */
#include "provider/common/helpers.hpp"

#include "provider/common/files.hpp"
#include "provider/common/text.hpp"
#include "utf8/utf8.hpp"
#include "vocabulary/provider_error.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zorvane::provider {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaseHosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";

bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

fs::path sandbox_home_dir(const AgentContext& context) {
  return sandbox::parent_dir(context.paths.runtime_dir) / "sandbox-home";
}

fs::path agent_home_dir(const AgentContext& context) {
  return context.settings.sandboxed ? sandbox_home_dir(context) : context.paths.agent_home_dir;
}

fs::path log_dir(const AgentContext& context) { return context.paths.log_file.parent_path(); }

fs::path guest_path(const AgentContext& context, const fs::path& host) {
  return context.sandbox ? context.sandbox->host_to_guest(host) : host;
}

fs::path map_sandbox_path(const AgentContext& context, std::string_view text) {
  if (!context.settings.sandboxed) return fs::path(text);
  // A path is mapped only when it has the trailing separator, so "/workspace" alone comes back
  // unchanged; the first matching prefix wins.
  const std::pair<std::string_view, fs::path> prefixes[] = {{"/home/agent/", sandbox_home_dir(context)},
                                                            {"/workspace/", context.paths.workspace_dir},
                                                            {"/runtime/", context.paths.runtime_dir},
                                                            {"/logs/", log_dir(context)}};
  for (const auto& [prefix, base] : prefixes) {
    if (!text.starts_with(prefix)) continue;
    // Every separator after the prefix goes: an absolute remainder would replace the base.
    const std::size_t rest = text.find_first_not_of('/', prefix.size());
    // "/workspace//src/a.c" becomes workspace_dir/src/a.c; "/logs/" alone becomes the log folder
    // with a trailing separator.
    return base / (rest == std::string_view::npos ? std::string_view() : text.substr(rest));
  }
  return fs::path(text);
}

std::optional<std::string> extra_env_value(const AgentContext& context, const std::string& name) {
  const auto& env = context.settings.extra_env;
  // Scanning from the end makes the last pair win: with X=1 then X=2 the answer is "2". An empty
  // value still counts as set.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> effective_env_value(const AgentContext& context, const std::string& name) {
  if (auto value = extra_env_value(context, name)) return value;
  const char* value = std::getenv(name.c_str());
  // A process value that is not valid UTF-8 counts as unset.
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> world_proxy_port(const AgentContext& context) {
  const auto value = extra_env_value(context, "ZORVANE_WORLD_HTTP_PROXY_PORT");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The value is read only from extra_env. Five digits at most cannot overflow the sum: "+8080"
  // gives 8080 and "00080" gives 80, while "70000" and "" give none.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

void write_sandbox_hosts_file(const AgentContext& context) {
  std::string content(kBaseHosts);
  // The URL's host is mapped to loopback unless it is a loopback name or its text already appears
  // anywhere in the content.
  if (const auto url = extra_env_value(context, "WORLD_BASE_URL")) {
    const auto host = parse_http_host(*url);
    if (host && *host != "localhost" && *host != "127.0.0.1" && *host != "::1" &&
        content.find(*host) == std::string::npos) {
      // Trailing blanks and line breaks are removed so that the added line follows exactly one
      // line feed.
      while (!content.empty() && (content.back() == '\n' || content.back() == ' ' || content.back() == '\t')) {
        content.pop_back();
      }
      content += "\n127.0.0.1 " + *host + "\n";
    }
  }
  const fs::path file = context.paths.runtime_dir / "sandbox_hosts";
  // The runtime folder is an agent root, so no link below it is followed.
  write_file(file, content, agent_roots(context).root_for(file));
}

void require_program(const fs::path& program, const std::string& label) {
  // "codex" is searched in PATH, while "bin/codex" and "/usr/bin/codex" are checked where they
  // stand. Only existence is tested.
  const auto parts = std::distance(program.begin(), program.end());
  if (parts > 1 || (parts == 1 && program.is_absolute())) {
    if (!path_exists(program))
      throw vocabulary::ProviderError::invalid_config(label + " was not found at " + program.string());
    return;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) throw vocabulary::ProviderError::invalid_config(label + " was not found in PATH");
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    // An empty PATH entry leaves the bare name, which is looked up in the working folder; the last
    // entry is tried before the loop breaks.
    if (path_exists(fs::path(rest.substr(0, colon)) / program)) return;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw vocabulary::ProviderError::invalid_config(label + " was not found in PATH");
}

}  // namespace zorvane::provider
