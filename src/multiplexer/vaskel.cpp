/*
 * Drives the vaskel program: each call builds a "vaskel" command, adding "--session" unless the
 * session is "default", runs it under kCommandLimit, and turns a nonzero exit, unparsable JSON or
 * a top-level "error" member into util::Error. Starting first makes sure a server reports running.
 * Then it either starts an agent and moves its pane into a workspace or tab, or, for "world" and
 * "sidecar", makes a workspace or tab and runs the command file in its root pane, with output teed
 * to the log. Agent targets are found again by agent name, the others by pane id.
 */
#include "multiplexer/vaskel.hpp"

#include "json/codec.hpp"
#include "multiplexer/program.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/lines.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

namespace zorvane::multiplexer::vaskel {

namespace fs = std::filesystem;

namespace {

// The time ensure_server polls, every 100 ms, for a newly spawned server to report running: about
// 50 checks before it gives up.
constexpr std::chrono::seconds kServerReady{5};

// Error text from vaskel's standard error, with invalid UTF-8 replaced and surrounding blanks
// dropped; an empty stream gives an empty message.
std::string trimmed(std::string_view bytes) { return std::string(util::trim_unicode(utf8::lossy(bytes))); }

// Gives nothing unless `object` is an object whose `key` holds a JSON string; a number or null id
// counts as absent instead of throwing.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// JSON null when any level is missing or not an object; string_member on that null yields nothing,
// so a reply of the wrong shape leaves a target's ids empty.
nlohmann::json member(const nlohmann::json& value, const char* outer, const char* inner) {
  if (!value.is_object() || !value.contains(outer) || !value[outer].is_object() || !value[outer].contains(inner)) {
    return nullptr;
  }
  return value[outer][inner];
}

// Parses the whole text as one JSON value; the parser's message on failure.
std::variant<nlohmann::json, std::string> parse(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // nlohmann's own failure: its message goes into ours.
    return std::string(error.what());
  }
}

void with_env(std::vector<std::string>& words, const EnvPairs& env) {
  for (const auto& [name, value] : env) words.insert(words.end(), {"--env", name + "=" + value});
}

// Returns at once when a server already runs. Otherwise only the spawn is guarded; the wait
// afterwards checks every 100 ms for up to kServerReady and throws if the server never reports
// running.
void ensure_server(const std::string& session) {
  if (status_server(session)) return;
  try {
    util::Command server = command(session, {"server"});
    server.set_stdin(util::Stdio::null()).set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
    // Its own session: the server outlives this process and its terminal's signals.
    server.new_session();
    server.spawn().detach();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start vaskel server: ") + error.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + kServerReady;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_server(session)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw util::Error("vaskel server session '" + session + "' did not become ready");
}

StartedTerminal started(MultiplexerTarget target) {
  StartedTerminal result{std::move(target), ""};
  result.attach_command = attach_command(result.target);
  return result;
}

StartedTerminal start_agent(const TerminalStartRequest& request) {
  // Without a name the agent is called "agent"; agent start, the final agent get and the target
  // all use that same name.
  const std::string name = request.name.value_or("agent");
  std::vector<std::string> words = {
      "agent", "start", name, "--cwd", request.cwd.string(), "--no-focus", "--env", "VASKEL_AGENT=" + request.kind};
  with_env(words, request.env);
  words.insert(words.end(), {"--", request.command_file.string()});
  const nlohmann::json answer = run_json(command(request.session, words), "vaskel agent start");
  MultiplexerTarget target = target_from_agent(request.session, name, member(answer, "result", "agent"));
  const std::optional<std::string> pane = std::get<VaskelTarget>(target).pane_id;
  // A reply with no pane id leaves nothing to move, so the target from agent start is returned as
  // it is.
  if (!pane) return started(std::move(target));

  const std::string tab_label = request.label.value_or(name);
  // With name "claude" and no label, new_workspace with workspace "team" gives a workspace "team"
  // holding tab "claude". When new_workspace is set without a workspace, or no workspace is given
  // at all, both labels are "claude". Otherwise the pane becomes a new tab in the named workspace.
  if (request.new_workspace || !request.workspace) {
    const std::string label = request.new_workspace && request.workspace ? *request.workspace : tab_label;
    run(request.session,
        {"pane", "move", *pane, "--new-workspace", "--label", label, "--tab-label", tab_label, "--no-focus"});
  } else {
    run(request.session,
        {"pane", "move", *pane, "--new-tab", "--workspace", *request.workspace, "--label", tab_label, "--no-focus"});
  }
  // Reads the agent again, so the target holds the ids vaskel reports after the move, not the ones
  // from the start.
  return started(agent_target(request.session, name));
}

nlohmann::json workspace_create(const std::string& session, const fs::path& cwd, const std::string& label,
                                const EnvPairs& env) {
  std::vector<std::string> words = {"workspace", "create", "--cwd", cwd.string(), "--label", label, "--no-focus"};
  with_env(words, env);
  return run_json(command(session, words), "vaskel workspace create");
}

StartedTerminal start_layout(const TerminalStartRequest& request) {
  // An explicit label comes first, then the name, then "process"; the result labels the tab and
  // becomes the target's agent_name.
  const std::string label = request.label ? *request.label : request.name.value_or("process");
  nlohmann::json root;
  // A new workspace takes request.workspace as its label when one is given; its root tab is then
  // renamed to `label` on a best-effort basis.
  if (request.new_workspace) {
    const nlohmann::json answer =
        workspace_create(request.session, request.cwd, request.workspace.value_or(label), request.env);
    root = member(answer, "result", "root_pane");
    if (const auto tab = string_member(root, "tab_id")) {
      try {
        run(request.session, {"tab", "rename", *tab, label});
      } catch (const util::Error&) {
        // The tab keeps vaskel's name; the terminal runs all the same.
      }
    }
  } else if (request.workspace) {
    std::vector<std::string> words = {
        "tab",     "create", "--workspace", *request.workspace, "--cwd", request.cwd.string(),
        "--label", label,    "--no-focus"};
    with_env(words, request.env);
    root = member(run_json(command(request.session, words), "vaskel tab create"), "result", "root_pane");
  } else {
    root = member(workspace_create(request.session, request.cwd, label, request.env), "result", "root_pane");
  }
  // Each branch leaves the root pane's JSON here, or null when the reply had no result.root_pane.
  const std::optional<std::string> pane = string_member(root, "pane_id");
  if (!pane) throw util::Error("vaskel did not return a pane id for " + label);
  const fs::path log_dir = request.log_file.parent_path();
  if (!log_dir.empty()) {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec) {
      throw util::Error("failed to create log dir " + log_dir.string() + ": " + util::os_error_text(ec.value()));
    }
  }
  // Both paths are shell-quoted; 2>&1 sends both streams through tee into the pane and onto the
  // end of the log, and pipefail makes the pipeline fail when the command fails, not only when tee
  // does.
  run(request.session, {"pane", "run", *pane,
                        "set -o pipefail; " + util::shell_quote(request.command_file.string()) + " 2>&1 | tee -a " +
                            util::shell_quote(request.log_file.string())});
  VaskelTarget target;
  target.session = request.session;
  target.agent_name = label;
  // Because the target is not agent-managed, exists and send_text reach it by pane id rather than
  // by agent name.
  target.agent_managed = false;
  target.workspace_id = string_member(root, "workspace_id");
  target.tab_id = string_member(root, "tab_id");
  target.pane_id = pane;
  target.terminal_id = string_member(root, "terminal_id");
  return started(target);
}

}  // namespace

util::Command command(const std::string& session, const std::vector<std::string>& words) {
  util::Command prepared("vaskel");
  // The session "default" adds no flag, which leaves vaskel on its own session; "work" gives
  // "vaskel --session work ...".
  if (session != "default") prepared.args({"--session", session});
  prepared.args(words);
  return prepared;
}

std::string run(const std::string& session, const std::vector<std::string>& words) {
  util::Output output = [&] {
    try {
      return command(session, words).output_within(kCommandLimit);
    } catch (const util::IoError& error) {
      throw util::Error(std::string("failed to run vaskel: ") + error.what());
    }
  }();
  // A nonzero exit throws vaskel's trimmed standard error as the whole message, with no prefix.
  if (!output.status.success()) throw util::Error(trimmed(output.stderr_data));
  return utf8::lossy(output.stdout_data);
}

// Every failure names `label`: the run itself, a nonzero exit, output that is not JSON, or an
// object with a top-level "error", which is shown in compact form.
nlohmann::json run_json(util::Command prepared, const std::string& label) {
  util::Output output = [&] {
    try {
      return prepared.output_within(kCommandLimit);
    } catch (const util::IoError& error) {
      throw util::Error("failed to run " + label + ": " + error.what());
    }
  }();
  if (!output.status.success()) throw util::Error(label + " failed: " + trimmed(output.stderr_data));
  const std::string text = utf8::lossy(output.stdout_data);
  auto parsed = parse(text);
  if (auto* failure = std::get_if<std::string>(&parsed)) {
    throw util::Error("failed to parse " + label + " response as JSON: " + *failure + "; output: " + text);
  }
  nlohmann::json value = std::get<nlohmann::json>(std::move(parsed));
  if (value.is_object() && value.contains("error")) {
    throw util::Error(label + " failed: " + json::to_compact(value["error"]));
  }
  return value;
}

bool status_server(const std::string& session) noexcept {
  try {
    const std::optional<std::string> status = query(command(session, {"status", "server"}));
    if (!status) return false;
    for (std::string_view line : util::split_lines(*status)) {
      // The server counts as running only if some output line, blanks trimmed, reads exactly
      // "status: running".
      if (util::trim_unicode(line) == "status: running") return true;
    }
    return false;
  } catch (const std::exception&) {
    // Building the command allocates.
    return false;
  }
}

bool target_exists(const MultiplexerTarget& target) noexcept {
  const auto* vaskel = std::get_if<VaskelTarget>(&target);
  if (!vaskel) return false;
  try {
    if (!status_server(vaskel->session)) return false;
    // For an agent-managed target, only the exit status of agent get counts; its output is not
    // parsed.
    if (vaskel->agent_managed) return query(command(vaskel->session, {"agent", "get", vaskel->agent_name})).has_value();
    if (!vaskel->pane_id) return false;
    return query(command(vaskel->session, {"pane", "get", *vaskel->pane_id})).has_value();
  } catch (const std::exception&) {
    // Building the command allocates.
    return false;
  }
}

MultiplexerTarget agent_target(const std::string& session, const std::string& agent_name) {
  // This goes through run, so a nonzero exit throws bare stderr; the "vaskel agent get" prefix
  // appears only for bad JSON or an error member.
  const std::string text = run(session, {"agent", "get", agent_name});
  auto parsed = parse(text);
  if (auto* failure = std::get_if<std::string>(&parsed)) {
    throw util::Error("failed to parse vaskel agent get response as JSON: " + *failure + "; output: " + text);
  }
  const nlohmann::json& value = std::get<nlohmann::json>(parsed);
  if (value.is_object() && value.contains("error")) {
    throw util::Error("vaskel agent get failed: " + json::to_compact(value["error"]));
  }
  return target_from_agent(session, agent_name, member(value, "result", "agent"));
}

MultiplexerTarget target_from_agent(const std::string& session, const std::string& agent_name,
                                    const nlohmann::json& agent) {
  // A null or non-object `agent` leaves every id empty; agent_managed is always true here.
  VaskelTarget target;
  target.session = session;
  target.agent_name = agent_name;
  target.agent_managed = true;
  target.workspace_id = string_member(agent, "workspace_id");
  target.tab_id = string_member(agent, "tab_id");
  target.pane_id = string_member(agent, "pane_id");
  target.terminal_id = string_member(agent, "terminal_id");
  return target;
}

StartedTerminal start_terminal(const TerminalStartRequest& request) {
  ensure_server(request.session);
  // Only "world" and "sidecar" get a layout pane that writes to the log; any other kind starts as
  // a vaskel agent and does not use log_file.
  if (request.kind == "world" || request.kind == "sidecar") return start_layout(request);
  return start_agent(request);
}

// A failed vaskel run throws its util::Error to the caller; it is not caught here.
void send_text(const MultiplexerTarget& target, const std::string& text) {
  const auto* vaskel = std::get_if<VaskelTarget>(&target);
  if (!vaskel) return;
  if (vaskel->agent_managed) {
    run(vaskel->session, {"agent", "send", vaskel->agent_name, text});
  } else {
    if (!vaskel->pane_id) return;
    run(vaskel->session, {"pane", "send-text", *vaskel->pane_id, text});
  }
  // Enter follows only when a pane id is known, so an agent-managed target without one gets its
  // text but no Enter.
  if (vaskel->pane_id) run(vaskel->session, {"pane", "send-keys", *vaskel->pane_id, "enter"});
}

}  // namespace zorvane::multiplexer::vaskel
