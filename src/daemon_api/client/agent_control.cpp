/*
 * Reads the agent control socket and its token from the environment, ignoring values that are not
 * valid UTF-8.
 */
#include "daemon_api/client/agent_control.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"

#include <cstdlib>

namespace zorvane::daemon_api::client {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

// Mere presence counts here, unlike agent_control_endpoint, which ignores blank or non-UTF-8
// values.
bool agent_control_configured() { return std::getenv("ZORVANE_AGENT_CONTROL_SOCKET") != nullptr; }

std::optional<AgentControlEndpoint> agent_control_endpoint() {
  std::optional<std::string> socket = env_text("ZORVANE_AGENT_CONTROL_SOCKET");
  if (!socket || util::is_blank(*socket)) {
    return std::nullopt;
  }
  std::optional<std::string> token = env_text("ZORVANE_AGENT_CONTROL_TOKEN");
  // A token variable that is unset, blank or non-UTF-8 defers to the token file, whose variable
  // must then be set to valid UTF-8.
  if (!token || util::is_blank(*token)) {
    std::optional<std::string> file = env_text("ZORVANE_AGENT_CONTROL_TOKEN_FILE");
    if (!file) {
      throw util::Error(
          "ZORVANE_AGENT_CONTROL_TOKEN or ZORVANE_AGENT_CONTROL_TOKEN_FILE is required when agent control is "
          "configured");
    }
    std::string content;
    try {
      content = util::read_file(*file);
      if (!utf8::is_valid(content)) {
        // Invalid UTF-8 is raised as an IoError so the catch below reports it with the file name,
        // like a read failure.
        throw util::IoError(util::IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
      }
    } catch (const util::IoError& error) {
      throw util::Error("failed to read ZORVANE_AGENT_CONTROL_TOKEN_FILE " + *file + ": " + error.what());
    }
    // Only the file's content is trimmed; a token from the variable is kept as set.
    token = std::string(util::trim_unicode(content));
    if (token->empty()) {
      throw util::Error("agent control token is empty");
    }
  }
  return AgentControlEndpoint{std::filesystem::path(*socket), std::move(*token)};
}

}  // namespace zorvane::daemon_api::client
