/*
 * Builds the bash script a terminal runs for an agent, plus the exports file that holds its
 * secret-like variables. command_spec_to_shell turns a provider command into one shell line that
 * keeps secrets off argv. command_file_text places that line between a header of single-quoted
 * baked-in variables, kBody and kTail. write_agent_command_file writes the env file first and the
 * script second. When run, the script sources the env file, appends a running event, runs the line
 * with errexit off, then appends an exited event with the status and exits with that status.
 */
#include "agent/command_file.hpp"

#include "ascii/ascii.hpp"
#include "json/codec.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/shell_quote.hpp"

#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

namespace {

// The parts of the script around its baked-in values; see command_file_text.
constexpr std::string_view kHead = "#!/usr/bin/env bash\nset -uo pipefail\n";

constexpr std::string_view kBody = R"SCRIPT(if [[ -f "$ZORVANE_AGENT_ENV_FILE" ]]; then
. "$ZORVANE_AGENT_ENV_FILE"
fi
json_escape() {
local LC_ALL=C s=${1-} out='' c i
s=${s//\\/\\\\}
s=${s//\"/\\\"}
s=${s//$'\n'/\\n}
s=${s//$'\r'/\\r}
s=${s//$'\t'/\\t}
if [[ $s == *[$'\001'-$'\037']* ]]; then
for ((i = 0; i < ${#s}; i++)); do
c=${s:i:1}
if [[ $c == [$'\001'-$'\037'] ]]; then printf -v c '\\u%04x' "'$c"; fi
out+=$c
done
s=$out
fi
printf '%s' "$s"
}
append_process_event() {
local status=$1 exit_code=$2 error_json=$3 now
now=$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u)
mkdir -p "$(dirname "$ZORVANE_AGENT_EVENTS_FILE")" "$(dirname "$ZORVANE_AGENT_LOG_FILE")"
printf '{"time":"%s","operation":"agent.process","status":"%s","agent_name":"%s","agent_kind":"%s","agent_dir":"%s","terminal":%s,"tmux_session":%s,"attach_command":%s,"command_file":"%s","log_file":"%s","events_file":"%s","exit_code":%s,"error":%s}\n' \
"$(json_escape "$now")" \
"$(json_escape "$status")" \
"$(json_escape "$ZORVANE_AGENT_NAME")" \
"$(json_escape "$ZORVANE_AGENT_KIND")" \
"$(json_escape "$ZORVANE_AGENT_DIR")" \
"$ZORVANE_AGENT_TERMINAL_JSON" \
"$(if [[ -n "$ZORVANE_AGENT_TMUX_SESSION" ]]; then printf '\"%s\"' "$(json_escape "$ZORVANE_AGENT_TMUX_SESSION")"; else printf 'null'; fi)" \
"$(if [[ -n "$ZORVANE_AGENT_ATTACH_COMMAND" ]]; then printf '\"%s\"' "$(json_escape "$ZORVANE_AGENT_ATTACH_COMMAND")"; else printf 'null'; fi)" \
"$(json_escape "$ZORVANE_AGENT_COMMAND_FILE")" \
"$(json_escape "$ZORVANE_AGENT_LOG_FILE")" \
"$(json_escape "$ZORVANE_AGENT_EVENTS_FILE")" \
"$exit_code" \
"$error_json" >>"$ZORVANE_AGENT_EVENTS_FILE"
}
append_process_event running null null
printf '[zorvane] agent process starting: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u)" >>"$ZORVANE_AGENT_LOG_FILE"
set +e
)SCRIPT";

// $? is the agent line's status because that line comes right before; a nonzero status also gets a
// log line and an error string in the event.
constexpr std::string_view kTail = R"SCRIPT(
status=$?
set -e
if [[ "$status" -eq 0 ]]; then
append_process_event exited "$status" null
else
error="agent command exited with status $status"
printf '[zorvane] %s\n' "$error" >>"$ZORVANE_AGENT_LOG_FILE"
append_process_event exited "$status" "\"$(json_escape "$error")\""
fi
exit "$status"
)SCRIPT";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns a JSON literal, since the script inserts it unquoted into the event line.
std::string terminal_json(const std::optional<multiplexer::MultiplexerTarget>& terminal) {
  if (!terminal) return "null";
  try {
    return json::to_compact(*terminal);
  } catch (const json::EncodeError&) {
    // A value that cannot be written as JSON (not UTF-8): the line says null instead.
    return "null";
  }
}

}  // namespace

// A substring match on the upper-cased name, so npm_token or MY_SESSION_ID both count.
bool is_secret_name(std::string_view name) {
  const std::string upper = ascii::to_upper(name);
  for (std::string_view marker : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "SESSION"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

EnvPairs public_pairs(const EnvPairs& env) {
  EnvPairs kept;
  for (const auto& pair : env) {
    if (!is_secret_name(pair.first)) kept.push_back(pair);
  }
  return kept;
}

std::string command_spec_to_shell(const vocabulary::ProviderCommand& command) {
  std::string line = "cd " + util::single_quote(command.cwd.string()) + " &&";
  // A secret is checked by the shell itself (":" runs no program) and reaches the agent through
  // the environment start.env exported; on env's arguments it would be readable in /proc.
  for (const auto& pair : command.env) {
    // For TOKEN this adds : "${TOKEN:?set TOKEN}" &&, so bash stops with that message when TOKEN
    // is unset or empty; the name itself goes in unquoted.
    if (is_secret_name(pair.first)) line += " : \"${" + pair.first + ":?set " + pair.first + "}\" &&";
  }
  const EnvPairs visible = public_pairs(command.env);
  // With no public pairs env is left out and the program runs directly after the cd.
  if (!visible.empty()) {
    line += " env";
    for (const auto& [name, value] : visible) line += " " + name + "=" + util::single_quote(value);
  }
  line += " " + util::single_quote(command.program.string());
  for (const std::string& arg : command.args) line += " " + util::single_quote(arg);
  return line;
}

fs::path command_env_file(const fs::path& command_file) {
  // stem drops only the last extension: /r/start.sh gives /r/start.env.
  return command_file.parent_path() / (command_file.stem().native() + ".env");
}

std::string command_file_text(const std::string& shell_line, const ProcessEventContext& context) {
  std::string tmux_session;
  std::string attach;
  if (context.terminal) {
    // Only a tmux target supplies a session name; any other kind leaves it empty, which the script
    // writes as null.
    if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&*context.terminal)) tmux_session = tmux->session;
    attach = multiplexer::attach_command(*context.terminal);
  }
  std::string text(kHead);
  auto assign = [&](std::string_view name, std::string_view value) {
    text += name;
    text += "=";
    text += util::single_quote(value);
    text += "\n";
  };
  assign("ZORVANE_AGENT_NAME", context.agent_name);
  assign("ZORVANE_AGENT_KIND", context.agent_kind);
  assign("ZORVANE_AGENT_DIR", context.agent_dir.string());
  assign("ZORVANE_AGENT_EVENTS_FILE", context.events_file.string());
  assign("ZORVANE_AGENT_LOG_FILE", context.log_file.string());
  assign("ZORVANE_AGENT_TERMINAL_JSON", terminal_json(context.terminal));
  assign("ZORVANE_AGENT_TMUX_SESSION", tmux_session);
  assign("ZORVANE_AGENT_ATTACH_COMMAND", attach);
  assign("ZORVANE_AGENT_COMMAND_FILE", context.command_file.string());
  assign("ZORVANE_AGENT_ENV_FILE", command_env_file(context.command_file).string());
  text += kBody;
  text += shell_line;
  text += kTail;
  return text;
}

void write_agent_command_file(const fs::path& command_file, const std::string& shell_line,
                              const ProcessEventContext& context, const EnvPairs& env) {
  // Secret values go only into the env file as exports, so the script text itself carries none of
  // them.
  std::string secrets;
  for (const auto& [name, value] : env) {
    if (!is_secret_name(name)) continue;
    if (holds_nul(value)) throw util::IoError(util::IoErrorKind::InvalidInput, "a value holds a NUL byte");
    secrets += "export " + name + "=" + util::single_quote(value) + "\n";
  }
  const std::string text = command_file_text(shell_line, context);
  // bash cannot hold a NUL byte in a word: a value with one would be cut silently.
  if (holds_nul(text)) throw util::IoError(util::IoErrorKind::InvalidInput, "a value holds a NUL byte");
  const fs::path env_file = command_env_file(command_file);
  // Without secrets an old env file is removed so earlier exports are not sourced; remove on a
  // missing file sets no error.
  if (secrets.empty()) {
    std::error_code ec;
    fs::remove(env_file, ec);
    if (ec) throw util::IoError::from_errno(ec.value());
  } else {
    util::write_file_atomic(env_file, secrets, {.mode = 0600, .exact_mode = true});
  }
  // Written last, so the matching env file is already in place when the new script appears.
  util::write_file_atomic(command_file, text, {.mode = 0700, .exact_mode = true});
}

}  // namespace zorvane::agent
