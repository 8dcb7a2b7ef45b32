#include "multiplexer/tmux.hpp"

#include "multiplexer/program.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/lines.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

namespace zorvane::multiplexer::tmux {

namespace fs = std::filesystem;

namespace {

// tmux ends a command at any argument that ends in ";", and reads a closing backslash-semicolon
// as a plain ";". Each word gets that backslash before its closing ";", so a name or value ending
// in ";" stays one word instead of cutting the command there and running the rest as another.
std::string word(std::string text) {
  if (text.ends_with(';')) text.insert(text.size() - 1, "\\");
  return text;
}

// The commands one tmux client runs in turn; once one fails, tmux skips the rest.
util::Command tmux_list(const std::vector<std::vector<std::string>>& commands) {
  util::Command command("tmux");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) command.arg(";");
    for (const std::string& text : commands[i]) command.arg(word(text));
  }
  return command;
}

util::Command tmux(const std::vector<std::string>& args) { return tmux_list({args}); }

// For runs whose outcome is ignored: streams of the caller's but output discarded.
void fire(const std::vector<std::string>& args) noexcept {
  util::Command command = tmux(args);
  command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
  succeeds(std::move(command));
}

TmuxTarget named(const std::string& session, const std::optional<std::string>& window) {
  TmuxTarget target;
  target.session = safe_name(session);
  if (window) target.window = safe_name(*window);
  return target;
}

// Writes all of `text` to the descriptor, repeating writes a signal interrupted.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Loads the text into the named paste buffer through tmux's standard input.
bool load_buffer(const std::string& buffer, const std::string& text) {
  try {
    util::Command command = tmux({"load-buffer", "-b", buffer, "-"});
    command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
    util::Child child = command.spawn();
    // The program ignores SIGPIPE: a tmux that exits early makes the write fail, and typing follows.
    const bool written = write_all(child.stdin_pipe().get(), text);
    if (!written) {
      child.kill_and_reap();
      return false;
    }
    child.stdin_pipe().reset();
    return child.wait_within(kCommandLimit).success();
  } catch (const std::exception&) {
    // Starting or waiting can fail in the standard library too; the typing path follows.
    return false;
  }
}

// Before anything starts: a window whose log cannot be written is not started.
void make_log_dir(const fs::path& log_file) {
  const fs::path log_dir = log_file.parent_path();
  if (log_dir.empty()) return;
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) throw util::Error("failed to create log dir " + log_dir.string() + ": " + util::os_error_text(ec.value()));
}

// One run of tmux that makes the window, or the session with it, printing its pane id, and pipes
// the pane's output to the log; tmux skips the pipe when the making fails.
struct Made {
  util::Output output;
  std::string pane_id;
  // Nothing was made: the pipe never ran.
  bool refused() const { return !output.status.success() && pane_id.empty(); }
};

Made make_and_pipe(const TmuxTarget& target, const TerminalStartRequest& request, bool new_session) {
  std::vector<std::string> make;
  if (new_session) {
    make = {"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", target.session};
    if (target.window) make.insert(make.end(), {"-n", *target.window});
  } else {
    make = {"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=" + target.session + ":", "-n", *target.window};
  }
  make.insert(make.end(), {"-c", request.cwd.string()});
  for (const auto& [name, value] : request.env) make.insert(make.end(), {"-e", name + "=" + value});
  make.push_back("exec " + util::shell_quote(request.command_file.string()));
  const std::vector<std::string> pipe{"pipe-pane", "-o", "-t", exact_target(target),
                                      "cat >> " + util::shell_quote(request.log_file.string())};
  util::Command command = tmux_list({make, pipe});
  command.set_stdin(util::Stdio::null())
      .set_stdout(util::Stdio::piped())
      .set_stderr(util::Stdio::piped())
      .new_process_group();
  try {
    util::Output output = command.spawn().wait_with_output_within(kCommandLimit);
    std::string pane_id(util::trim_unicode(utf8::lossy(output.stdout_data)));
    return Made{std::move(output), std::move(pane_id)};
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start tmux target: ") + error.what());
  }
}

// The terminal the run made, or its failure. tmux's complaint reaches standard error only for the
// run whose failure is reported, never for a refusal another way follows.
StartedTerminal started_from(TmuxTarget target, const Made& made) {
  const std::string text = target_text(target);
  if (!made.output.status.success()) {
    write_all(STDERR_FILENO, made.output.stderr_data);
    if (made.refused()) throw util::Error("failed to start tmux target '" + text + "'");
    kill_target(target.session, target.window);
    throw util::Error("failed to configure tmux logging for '" + text + "'");
  }
  if (made.pane_id.empty()) throw util::Error("failed to get tmux pane id for '" + text + "'");
  target.pane_id = made.pane_id;
  StartedTerminal started{target, ""};
  started.attach_command = attach_command(started.target);
  return started;
}

}  // namespace

std::string safe_name(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '.' || c == ':') c = '_';
  }
  return safe;
}

std::string target_text(const TmuxTarget& target) {
  return target.window ? target.session + ":" + *target.window : target.session;
}

std::string exact_target(const TmuxTarget& target) {
  return target.window ? "=" + target.session + ":=" + *target.window : "=" + target.session + ":";
}

StartedTerminal start_terminal(const TerminalStartRequest& request) {
  const TmuxTarget target = named(request.session, request.name);
  make_log_dir(request.log_file);
  // new-session fails on a session that exists and new-window on one that does not: the one the
  // caller expects first, the other when it fails.
  const bool window_first = target.window && request.session_exists;
  Made made = make_and_pipe(target, request, !window_first);
  if (made.refused() && target.window) made = make_and_pipe(target, request, window_first);
  return started_from(target, made);
}

std::optional<StartedTerminal> start_in_new_session(const TerminalStartRequest& request) {
  const TmuxTarget target = named(request.session, request.name);
  make_log_dir(request.log_file);
  const Made made = make_and_pipe(target, request, true);
  if (made.refused() && session_exists(target.session)) return std::nullopt;
  return started_from(target, made);
}

bool session_exists(const std::string& session) noexcept {
  try {
    util::Command command = tmux({"has-session", "-t", "=" + safe_name(session)});
    command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
    return succeeds(std::move(command));
  } catch (const std::exception&) {
    // Building the command allocates.
    return false;
  }
}

std::optional<std::vector<std::string>> window_names(const std::string& session) noexcept {
  try {
    const std::optional<std::string> listed =
        query(tmux({"list-windows", "-t", "=" + safe_name(session), "-F", "#{window_name}"}));
    if (!listed) return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view name : util::split_lines(*listed)) names.emplace_back(name);
    return names;
  } catch (const std::exception&) {
    // Building the command allocates.
    return std::nullopt;
  }
}

bool target_exists(const MultiplexerTarget& target) noexcept {
  const auto* tmux_target = std::get_if<TmuxTarget>(&target);
  if (!tmux_target) return false;
  try {
    const TmuxTarget exact = named(tmux_target->session, tmux_target->window);
    if (!exact.window) return session_exists(exact.session);
    const std::optional<std::vector<std::string>> names = window_names(exact.session);
    return names && std::find(names->begin(), names->end(), *exact.window) != names->end();
  } catch (const std::exception&) {
    // Building the command allocates.
    return false;
  }
}

std::optional<std::vector<std::string>> pane_start_commands(const TmuxTarget& target) noexcept {
  try {
    const TmuxTarget exact = named(target.session, target.window);
    std::vector<std::string> args{"list-panes"};
    if (!exact.window) args.push_back("-s");
    args.insert(args.end(), {"-t", exact_target(exact), "-F", "#{pane_start_command}"});
    const std::optional<std::string> listed = query(tmux(args));
    if (!listed) return std::nullopt;
    std::vector<std::string> commands;
    for (std::string_view line : util::split_lines(*listed)) commands.emplace_back(line);
    return commands;
  } catch (const std::exception&) {
    // Building the command allocates.
    return std::nullopt;
  }
}

void send_text(const MultiplexerTarget& target, const std::string& text) noexcept {
  const auto* tmux_target = std::get_if<TmuxTarget>(&target);
  if (!tmux_target) return;
  try {
    const TmuxTarget exact = named(tmux_target->session, tmux_target->window);
    std::string buffer = "zorvane-" + target_text(exact);
    for (char& c : buffer) {
      if (c == '.' || c == ':') c = '-';
    }
    if (load_buffer(buffer, text)) {
      fire({"paste-buffer", "-d", "-p", "-b", buffer, "-t", exact_target(exact)});
    } else {
      fire({"send-keys", "-t", exact_target(exact), "-l", text});
    }
    fire({"send-keys", "-t", exact_target(exact), "Enter"});
  } catch (const std::exception&) {
    // A failure to deliver is not reported.
  }
}

void send_ctrl_c(const MultiplexerTarget& target) noexcept {
  const auto* tmux_target = std::get_if<TmuxTarget>(&target);
  if (!tmux_target) return;
  try {
    fire({"send-keys", "-t", exact_target(named(tmux_target->session, tmux_target->window)), "C-c"});
  } catch (const std::exception&) {
    // Not reported.
  }
}

void kill_target(const std::string& session, const std::optional<std::string>& window) noexcept {
  try {
    const TmuxTarget exact = named(session, window);
    if (exact.window) {
      fire({"kill-window", "-t", exact_target(exact)});
    } else {
      fire({"kill-session", "-t", "=" + exact.session});
    }
  } catch (const std::exception&) {
    // Not reported.
  }
}

}  // namespace zorvane::multiplexer::tmux
