#include "async/blocking.hpp"
#include "daemon/catalog/process.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/run_handlers.hpp"
#include "utf8/utf8.hpp"
#include "util/process.hpp"
#include "util/whitespace.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::daemon::server {

namespace {

using multiplexer::MultiplexerTarget;
using multiplexer::TmuxTarget;
using multiplexer::VaskelTarget;

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Runs the program with no input and discarded error output; its standard output when it
// exited with status 0. Throws util::IoError when it cannot be started.
std::optional<std::string> run_quietly(util::Command command) {
  util::Output output = command.set_stdin(util::Stdio::null()).set_stderr(util::Stdio::null()).output();
  if (!output.status.success()) return std::nullopt;
  return utf8::lossy(output.stdout_data);
}

bool tmux_target_exists(const TmuxTarget& target) {
  if (!target.window) {
    util::Command has_session("tmux");
    has_session.args({"has-session", "-t", target.session});
    return run_quietly(std::move(has_session)).has_value();
  }
  util::Command list_windows("tmux");
  list_windows.args({"list-windows", "-t", target.session, "-F", "#{window_name}"});
  const std::optional<std::string> names = run_quietly(std::move(list_windows));
  if (!names) return false;
  for (std::string_view name : split_lines(*names)) {
    if (name == *target.window) return true;
  }
  return false;
}

// A vaskel command line: the program, the session unless it is the default one, the words.
util::Command vaskel(const std::string& session, const std::vector<std::string>& words) {
  util::Command command("vaskel");
  if (session != "default") command.args({"--session", session});
  command.args(words);
  return command;
}

bool vaskel_server_runs(const std::string& session) {
  const std::optional<std::string> status = run_quietly(vaskel(session, {"status", "server"}));
  if (!status) return false;
  for (std::string_view line : split_lines(*status)) {
    if (util::trim_unicode(line) == "status: running") return true;
  }
  return false;
}

bool vaskel_target_exists(const VaskelTarget& target) {
  if (!vaskel_server_runs(target.session)) return false;
  if (target.agent_managed) return run_quietly(vaskel(target.session, {"agent", "get", target.agent_name})).has_value();
  if (!target.pane_id) return false;
  return run_quietly(vaskel(target.session, {"pane", "get", *target.pane_id})).has_value();
}

// Blocking: runs the multiplexer's own query. Any failure means the target is gone.
bool multiplexer_target_exists(const MultiplexerTarget& target) noexcept {
  try {
    if (const auto* tmux = std::get_if<TmuxTarget>(&target)) return tmux_target_exists(*tmux);
    return vaskel_target_exists(std::get<VaskelTarget>(target));
  } catch (const std::exception&) {
    // Starting a program can fail in the standard library too; nothing may escape noexcept.
    return false;
  }
}

}  // namespace

async::Task<bool> run_target_exists(SharedState state, protocol::RunTarget target) {
  if (const auto* process = std::get_if<protocol::ProcessIdentity>(&target)) {
    co_return catalog::process_is_alive(*process);
  }
  if (const auto* runtime = std::get_if<protocol::RuntimeTarget>(&target)) {
    co_return co_await state->runtimes.exists(runtime->runtime_id);
  }
  auto check = [target = std::get<MultiplexerTarget>(std::move(target))] { return multiplexer_target_exists(target); };
  try {
    co_return co_await async::run_blocking(state->blocking, std::move(check));
  } catch (const std::exception&) {
    // Handing the check to the pool can fail in Boost or the standard library.
    co_return false;
  }
}

async::Task<void> refresh_runs(SharedState state) {
  std::vector<protocol::RunDescriptor> runs = co_await state->run_service->active_runs();
  std::vector<std::string> gone;
  for (protocol::RunDescriptor& run : runs) {
    const bool alive = co_await run_target_exists(state, std::move(run.target));
    if (!alive) gone.push_back(std::move(run.active_run_id));
  }
  // Saves runs.json and publishes only when something was still registered.
  if (!gone.empty()) co_await state->run_service->remove_many(std::move(gone));
}

}  // namespace zorvane::daemon::server
