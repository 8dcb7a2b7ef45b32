/*
 * Keeps the record of the terminal agent last started as active.json in the runtime directory. The
 * writer encodes it as pretty JSON and replaces the file atomically; the reader reports an absent
 * file as no record and wraps read or decode failures in util::Error; the start guard reads the
 * record and asks the multiplexer whether its target is still there.
 */
#include "agent/active_agent.hpp"

#include "json/codec.hpp"
#include "multiplexer/terminal.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <sys/stat.h>

#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

fs::path active_agent_file(const fs::path& runtime_dir) { return runtime_dir / "active.json"; }

void write_active_agent(const fs::path& runtime_dir, const ActiveAgent& agent) {
  std::string text;
  try {
    text = json::to_pretty(agent) + "\n";
  } catch (const json::EncodeError& error) {
    throw util::IoError(util::IoErrorKind::InvalidData, error.what());
  }
  util::write_file_atomic(active_agent_file(runtime_dir), text, {.mode = 0644});
}

std::optional<ActiveAgent> read_active_agent(const fs::path& runtime_dir) {
  const fs::path path = active_agent_file(runtime_dir);
  struct stat info;
  // Any stat failure, not only a missing file, gives nothing; a file that exists but cannot be
  // read still throws below.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::IoError& error) {
    throw util::Error("failed to read " + path.string() + ": " + error.what());
  }
  try {
    return json::decode<ActiveAgent>(text);
  } catch (const json::DecodeError& error) {
    throw util::Error("failed to parse " + path.string() + ": " + error.what());
  }
}

void ensure_no_active_agent(const fs::path& runtime_dir) {
  const std::optional<ActiveAgent> active = read_active_agent(runtime_dir);
  if (!active) return;
  if (multiplexer::exists(active->target)) {
    // Each target alternative has a session field, so the generic lambda reads it whichever kind
    // is held.
    std::string session = std::visit([](const auto& target) { return target.session; }, active->target);
    throw util::Error(
        "agent '" + active->name + "' already has an active process in " +
        std::string(multiplexer::kind_name(active->target)) + " session '" + session +
        "'. Stop it before starting another prompt. Attach with: " + multiplexer::attach_command(active->target));
  }
  // Errors are ignored: a stale record that cannot be deleted is simply read and checked again by
  // the next start.
  std::error_code ignored;
  fs::remove(active_agent_file(runtime_dir), ignored);
}

}  // namespace zorvane::agent
