/*
 * Runs a detached watchdog thread that restarts a tmux pane's agent when Claude's hooks record a
 * stop failure the session does not get past. start_agent_recovery_watchdog writes metadata under
 * runtime/ and starts watch_recovery, which polls in a loop. Each round it stops once the pane no
 * longer runs the command file, takes the session id from the hook file or the manifest, and reads
 * the modification times of the session's logs. decide picks a recovery from those times. The pane
 * is then respawned with the command file, and its output is piped to the agent log again. Each
 * event is appended as one line to runtime/recovery.log.
 */
#include "agent_recovery/watchdog.hpp"

#include "agent_recovery/hook_files.hpp"
#include "json/codec.hpp"
#include "multiplexer/program.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/shell_quote.hpp"
#include "util/thread.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace zorvane::agent_recovery {

namespace fs = std::filesystem;

namespace {

std::uint64_t now_seconds() { return util::now_ms() / 1000; }

// Modification time in whole seconds; 0 when missing or unreadable.
std::uint64_t file_time(const fs::path& path) {
  struct stat info;
  // Negative times count as missing, so the comparisons below work on unsigned seconds where 0
  // means no file.
  if (::stat(path.c_str(), &info) != 0 || info.st_mtime < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtime);
}

bool is_regular(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<nlohmann::json> read_json(const fs::path& path) {
  try {
    // Parsing without exceptions: malformed JSON gives a discarded value and so nothing, and only
    // read failures throw, which are caught.
    nlohmann::json value = nlohmann::json::parse(util::read_file(path), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const util::IoError&) {
    return std::nullopt;
  }
}

std::optional<std::string> string_member(const std::optional<nlohmann::json>& value, const char* key) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = value->find(key);
  if (found == value->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> session_id(const AgentRecoveryConfig& config) {
  // The hook file wins. The manifest's session_id is the fallback, trimmed of ASCII whitespace,
  // and an all-blank id counts as none.
  if (auto id = read_hook_value(config.agent_dir / "runtime" / "hook_session.env", "SESSION_ID")) return id;
  const std::optional<std::string> manifest =
      string_member(read_json(config.agent_dir / "manifest.json"), "session_id");
  if (!manifest) return std::nullopt;
  const std::size_t begin = manifest->find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = manifest->find_last_not_of(" \t\r\n");
  return manifest->substr(begin, end - begin + 1);
}

void sleep_seconds(std::uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// One tmux run whose outcome is ignored; the streams stay the process's own.
void tmux_ignoring(const std::vector<std::string>& args) {
  util::Command command("tmux");
  command.args(args);
  multiplexer::succeeds(std::move(command));
}

std::string unescape_tmux(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The recovery the situation calls for, if any.
struct Recovery {
  // event names the log line, reason goes into the respawn_start line, and details carries the
  // times that led to the choice.
  std::string event;
  std::string reason;
  std::string details;
};

// All times are in seconds, and a missing file reads as 0, so with no idle log, idle is never at
// or after a nonzero failure time.
std::optional<Recovery> decide(const AgentRecoveryConfig& config, const std::string& id, const std::string& error,
                               std::uint64_t failure, std::optional<fs::path> transcript) {
  const fs::path logs = config.agent_dir / "logs";
  const std::uint64_t idle = file_time(logs / ("notification.idle_prompt." + id + ".json"));
  const std::uint64_t ended = file_time(logs / ("session_end." + id + ".json"));
  // Progress is the transcript's time, or the agent log's when no transcript is known or it cannot
  // be read.
  std::uint64_t progress = transcript ? file_time(*transcript) : 0;
  if (progress == 0) progress = file_time(config.agent_log_file);
  const std::uint64_t now = now_seconds();
  // Clamped to 0 for times in the future, so the subtraction never wraps.
  auto since = [now](std::uint64_t then) { return now > then ? now - then : 0; };
  const std::string head = "session_id=" + id + " error=" + error + " stop_failure_epoch=" + std::to_string(failure);
  // The order is fixed. A session end at or after the failure wins at once. Next comes an idle
  // prompt at or after it, once idle_grace_seconds have passed. Last is a stall:
  // stall_grace_seconds passed with no progress after the failure. E.g. failure 1000, stall grace
  // 60, transcript written at 990, now 1070: there is no end or idle file, 70 >= 60 and 990 <=
  // 1000, so recover_stalled.
  if (ended >= failure) {
    return Recovery{"recover_session_end", "stop_failure_session_end",
                    head + " session_end_epoch=" + std::to_string(ended)};
  }
  if (idle >= failure && since(idle) >= config.idle_grace_seconds) {
    return Recovery{"recover_idle_prompt", "stop_failure_idle_prompt",
                    head + " idle_prompt_epoch=" + std::to_string(idle)};
  }
  if (since(failure) >= config.stall_grace_seconds && progress <= failure) {
    return Recovery{"recover_stalled", "stop_failure_stalled", head + " progress_epoch=" + std::to_string(progress)};
  }
  return std::nullopt;
}

}  // namespace

// Text made only of letters, digits and + - . / : @ _ is kept as is. Anything else is wrapped in
// single quotes, with each ' written as '\'' so a POSIX shell reads back the same text. Empty text
// becomes ''.
std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    if (!ok) safe = false;
  }
  if (safe) return std::string(text);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void log_event(const AgentRecoveryConfig& config, std::string_view event, std::string_view details) {
  try {
    const fs::path log = config.agent_dir / "runtime" / "recovery.log";
    std::error_code ignored;
    // Errors here are ignored; if the directory is still missing, the open below fails and the
    // event is dropped.
    fs::create_directories(log.parent_path(), ignored);
    const std::string line = util::now_rfc3339() + " event=" + std::string(event) +
                             " pid=" + std::to_string(::getpid()) + " pane_id=" + shell_quote(config.pane_id) +
                             " details=" + shell_quote(details) + "\n";
    // O_APPEND puts each line at the end in one write, and O_NOFOLLOW makes the open fail when the
    // log is a symbolic link; any failure drops the event without a report.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (const std::exception&) {
    // Allocation in the standard library; the log is best effort.
  }
}

bool pane_runs_agent(const AgentRecoveryConfig& config) {
  util::Command display("tmux");
  // tmux prints the pane id and its start command; a missing pane makes the query fail, which
  // counts as not running.
  display.args({"display-message", "-p", "-t", config.pane_id, "#{pane_id} #{pane_start_command}"});
  const std::optional<std::string> shown = multiplexer::query(std::move(display));
  if (!shown) return false;
  const std::string prefix = config.pane_id + " ";
  // The output must begin with the same pane id and a space before the command after it is
  // examined.
  if (!shown->starts_with(prefix)) return false;
  const std::string command = unescape_tmux(std::string_view(*shown).substr(prefix.size()));
  const std::string path = config.command_file.string();
  // Both quoting forms of the command file are accepted; the respawn below writes it with this
  // file's shell_quote.
  return command.find(util::shell_quote(path)) != std::string::npos ||
         command.find(shell_quote(path)) != std::string::npos;
}

void watch_recovery(const AgentRecoveryConfig& config) {
  // Stop failures stamped before the watch started are skipped, so one left from an earlier run
  // does not cause a restart.
  const std::uint64_t watch_start = now_seconds();
  log_event(config, "watch_start",
            "agent_dir=" + config.agent_dir.string() + " command_file=" + config.command_file.string() +
                " idle_grace_seconds=" + std::to_string(config.idle_grace_seconds) +
                " stall_grace_seconds=" + std::to_string(config.stall_grace_seconds) +
                " restart_backoff_seconds=" + std::to_string(config.restart_backoff_seconds) +
                " poll_seconds=" + std::to_string(config.poll_seconds));
  // The id and failure time last acted on, so each failure is handled once; a stop_failure
  // rewritten with a later time counts as new.
  std::string last_key;
  const fs::path logs = config.agent_dir / "logs";
  // A poll interval of 0 becomes 1 second, so the loop never spins.
  auto wait = [&] { sleep_seconds(config.poll_seconds == 0 ? 1 : config.poll_seconds); };
  while (true) {
    // Checked first each round, so the watch ends soon after the pane closes or starts running
    // something else.
    if (!pane_runs_agent(config)) {
      log_event(config, "watch_exit", "reason=pane_missing");
      return;
    }
    const std::optional<std::string> id = session_id(config);
    if (!id) {
      wait();
      continue;
    }
    const fs::path failure_file = logs / ("stop_failure." + *id + ".json");
    if (!is_regular(failure_file)) {
      wait();
      continue;
    }
    const std::uint64_t failure = file_time(failure_file);
    const fs::path start_file = logs / ("session_start." + *id + ".json");
    // A failure older than the session's latest start belongs to an earlier attempt and is
    // skipped.
    if (failure < file_time(start_file) || (watch_start != 0 && failure < watch_start)) {
      wait();
      continue;
    }
    const std::string key = *id + ":" + std::to_string(failure);
    if (key == last_key) {
      wait();
      continue;
    }
    const std::optional<nlohmann::json> failure_json = read_json(failure_file);
    // A missing or non-string error reads as "unknown".
    const std::string error = string_member(failure_json, "error").value_or("unknown");
    std::optional<fs::path> transcript;
    // The transcript path comes from the failure log, used as written. Failing that, it comes from
    // session_start, mapped out of the sandbox. Failing that, it comes from the hook file, mapped
    // the same way, only when that file names the same session.
    if (const auto written = string_member(failure_json, "transcript_path")) {
      transcript = fs::path(*written);
    } else if (const auto started = string_member(read_json(start_file), "transcript_path")) {
      transcript = map_runtime_path(config.agent_dir, *started);
    } else {
      const fs::path hook = config.agent_dir / "runtime" / "hook_session.env";
      const std::optional<std::string> hook_id = read_hook_value(hook, "SESSION_ID");
      if (hook_id == id) {
        if (const auto path = read_hook_value(hook, "TRANSCRIPT_PATH"))
          transcript = map_runtime_path(config.agent_dir, *path);
      }
    }
    // No recovery yet; last_key is left alone, so the same failure is examined again next round.
    const std::optional<Recovery> recovery = decide(config, *id, error, failure, transcript);
    if (!recovery) {
      wait();
      continue;
    }
    // Set before the respawn, so this failure is not acted on again even if the tmux calls fail.
    last_key = key;
    log_event(config, recovery->event, recovery->details);
    log_event(config, "respawn_start",
              "reason=" + recovery->reason + " session_id=" + *id + " stop_failure_epoch=" + std::to_string(failure));
    // respawn-pane -k kills whatever runs in the pane and restarts the command file under bash.
    // pipe-pane -o then appends the pane's output to the agent log again, opening a pipe only if
    // none is active.
    tmux_ignoring({"respawn-pane", "-k", "-t", config.pane_id, "bash " + shell_quote(config.command_file.string())});
    tmux_ignoring({"pipe-pane", "-o", "-t", config.pane_id, "cat >> " + shell_quote(config.agent_log_file.string())});
    // The backoff gives the restarted agent time before the next round, which starts by checking
    // the pane again.
    sleep_seconds(config.restart_backoff_seconds);
  }
}

void start_agent_recovery_watchdog(AgentRecoveryConfig config) {
  const fs::path runtime = config.agent_dir / "runtime";
  try {
    // The runtime directory must exist for both the metadata file and recovery.log.
    util::create_dir_all(runtime);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to create recovery runtime dir: ") + error.what());
  }
  // The metadata records this process's pid, the pane, the files and the watch settings.
  AgentRecoveryMetadata metadata{static_cast<std::uint32_t>(::getpid()),
                                 config.pane_id,
                                 config.command_file,
                                 config.agent_log_file,
                                 config.idle_grace_seconds,
                                 config.stall_grace_seconds,
                                 config.restart_backoff_seconds,
                                 config.poll_seconds};
  std::string text;
  try {
    text = json::to_pretty(metadata) + "\n";
  } catch (const json::EncodeError& error) {
    throw util::Error(error.what());
  }
  const fs::path file = runtime / "recovery_watchdog.json";
  try {
    // Written atomically, so a reader sees either the old file or the whole new one.
    util::write_file_atomic(file, text, {.mode = 0644});
  } catch (const util::IoError& error) {
    throw util::Error("failed to write " + file.string() + ": " + error.what());
  }
  try {
    // The thread owns its own copy of config. It is detached, so nothing joins it, and it runs
    // until watch_recovery returns or throws.
    std::thread watcher([config = std::move(config)] {
      util::name_this_thread("zorvane-recovery-" + config.pane_id);
      try {
        watch_recovery(config);
      } catch (const std::exception&) {
        // A standard-library failure inside the loop ends the watch, never the process.
        log_event(config, "watch_exit", "reason=internal_error");
      }
    });
    watcher.detach();
  } catch (const std::system_error& error) {
    throw util::Error(std::string("failed to start recovery watchdog: ") + error.what());
  }
}

}  // namespace zorvane::agent_recovery
