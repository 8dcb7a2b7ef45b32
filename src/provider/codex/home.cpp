// The Codex home, the stop hook and its trust, and transcript collection of Codex agents.
#include "provider/codex/home.hpp"

#include "embedded/zorvane_provider_codex.hpp"
#include "provider/codex/codex_agent.hpp"
#include "provider/common/files.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/jsonl_search.hpp"
#include "provider/common/manifest.hpp"
#include "provider/transcript/journal.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/lines.hpp"
#include "util/no_follow.hpp"
#include "util/process.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zorvane::provider::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// In a sandbox the stop hook's trust is also recorded under this key, next to the key the app
// server reports.
constexpr const char* kSandboxHookKey = "/home/agent/.codex/hooks.json:stop:0:0";

// A JSON string literal, quotes included, used as a TOML basic string. Invalid UTF-8 is replaced
// rather than rejected.
std::string json_string(const std::string& text) { return json(utf8::lossy(text)).dump(); }

// Reads CODEX_HOME, then $HOME/.codex, from this process's own environment.
std::optional<fs::path> user_codex_home() {
  if (const char* value = std::getenv("CODEX_HOME")) return fs::path(value);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".codex";
  return std::nullopt;
}

// lstat does not follow links, so a dangling link still counts as present.
bool exists_no_follow(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Brings one entry of the user's Codex home into the agent's, once.
void sync_codex_user_entry(const fs::path& source, const fs::path& target, bool copy, const Below& below) {
  // A missing source is skipped. An existing target is kept, so each entry is brought over only on
  // the first run.
  if (!exists_no_follow(source)) return;
  struct stat info;
  if (below ? util::lstat_within(*below, target).has_value() : ::stat(target.c_str(), &info) == 0) return;
  // prepare_codex_home passes copy = sandboxed: a sandboxed home gets copies, an unsandboxed one
  // gets links to the user's entries.
  if (copy) {
    // Credentials copied into the sandbox stay private.
    copy_path(source, target, below, target.filename() == "auth.json");
  } else {
    symlink_or_copy_file(source, target, below);
  }
}

// Builds {"hooks":{"Stop":[{"hooks":[{"command":…,"type":"command"}]}]}} with two-space
// indentation and a trailing newline.
std::string hooks_json(const std::string& command) {
  json table = {
      {"hooks", {{"Stop", json::array({{{"hooks", json::array({{{"command", command}, {"type", "command"}}})}}})}}}};
  return table.dump(2) + "\n";
}

// The answer with `id` among at most 200 lines; nothing at the end of output or past the bound.
std::optional<json> read_json_rpc_response(util::TimedLineReader& reader, int id, std::chrono::milliseconds limit) {
  // A single deadline covers the whole search, and each read is also bounded by `limit`. Lines
  // that are not JSON objects, or that carry another id, are skipped and count toward the 200.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int examined = 0; examined < 200; ++examined) {
    const auto line = reader.read_line(deadline, limit);
    if (!line) return std::nullopt;
    const json message = json::parse(util::trim_unicode(*line), nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    const auto found = message.find("id");
    if (found != message.end() && found->is_number_integer() && found->get<std::int64_t>() == id) return message;
  }
  return std::nullopt;
}

void write_json_rpc(int fd, const json& message) { util::write_all(fd, message.dump() + "\n"); }

// Starts the Codex app server over stdio with HOME set to the folder above the Codex home, so it
// reads the agent's ".codex". Then it sends initialize (id 1), waits for the answer, sends the
// initialized notification, and asks hooks/list (id 2) for the workspace. Any failure gives
// nothing, and trust is skipped.
std::optional<std::pair<std::string, std::string>> ask_app_server(const std::string& binary,
                                                                  const AgentContext& context,
                                                                  std::chrono::milliseconds limit) {
  const fs::path base = codex_home_dir(context).parent_path();
  util::Command command(binary);
  command.args({"app-server", "--listen", "stdio://"})
      .env("HOME", base.string())
      .env_remove("CODEX_HOME")
      .set_stdin(util::Stdio::piped())
      .set_stdout(util::Stdio::piped())
      .set_stderr(util::Stdio::null())
      .new_process_group()
      .kill_on_drop(util::KillOnDrop::Group);
  std::optional<util::Child> child;
  try {
    // A spawn failure is treated as "no answer", not as an error.
    child.emplace(command.spawn());
  } catch (const util::IoError&) {
    return std::nullopt;
  }
  try {
    util::TimedLineReader reader(child->stdout_pipe().get(), 8192);
    const int in = child->stdin_pipe().get();
    write_json_rpc(in, {{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "initialize"},
                        {"params", {{"clientInfo", {{"name", "zorvane"}, {"title", "zorvane"}, {"version", "0.1"}}}}}});
    if (!read_json_rpc_response(reader, 1, limit)) return std::nullopt;
    write_json_rpc(in, {{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
    write_json_rpc(in, {{"id", 2},
                        {"jsonrpc", "2.0"},
                        {"method", "hooks/list"},
                        {"params", {{"cwds", json::array({utf8::lossy(context.paths.workspace_dir.native())})}}}});
    const auto answer = read_json_rpc_response(reader, 2, limit);
    // Stdin is closed before the process group is killed and reaped.
    child->stdin_pipe().reset();
    child->kill_and_reap();
    if (!answer) return std::nullopt;
    return parse_codex_stop_hook_trust(*answer);
  } catch (const util::IoError&) {
    // A write to a closed pipe, a failed read or the bound: as if the output had ended.
    child->kill_and_reap();
    return std::nullopt;
  }
}

}  // namespace

std::string codex_config_toml(const AgentContext& context) {
  const fs::path prompt = context.paths.prompt_file;
  const std::string instructions =
      read_file_if_readable(prompt, agent_roots(context).root_for(prompt)).value_or(std::string());
  std::string text = "developer_instructions = " + json_string(instructions);
  const auto port = context.sandbox ? world_proxy_port(context) : std::nullopt;
  if (port) {
    text +=
        "\ndefault_permissions = \"workspace\"\n\n[sandbox_workspace_write]\nwritable_roots = [\"/workspace\"]\n"
        "network_access = true\n\n[permissions.workspace.filesystem]\n\":minimal\" = \"read\"\n"
        "\"/workspace\" = \"write\"\n\n[permissions.workspace.network]\nenabled = true\n"
        "proxy_url = \"http://127.0.0.1:" +
        std::to_string(*port) +
        "\"\nenable_socks5 = false\nallow_upstream_proxy = false\nallow_local_binding = true\n\n"
        "[permissions.workspace.network.domains]\n\"world\" = \"allow\"\n\n";
  }
  text += "\n[features]\nhooks = true\n";
  if (port) text += "network_proxy = true\n";
  const std::string workspace = context.sandbox ? std::string("/workspace") : context.paths.workspace_dir.string();
  text += "\n\n[projects." + json_string(workspace) + "]\ntrust_level = \"trusted\"\n";
  return text;
}

void prepare_codex_home(const AgentContext& context) {
  const fs::path home = codex_home_dir(context);
  const Below below = agent_roots(context).root_for(home);
  create_dir(home, below, 0700, true);
  create_dir(home / "log", below);
  create_dir(home / "tmp", below);
  // "sessions" in the home leads to the agent's own session folder, which collect_transcripts
  // searches directly.
  project_dir(context.paths.session_dir / "codex" / "sessions", home / "sessions", below);
  if (const auto user = user_codex_home(); user && fs::is_directory(*user)) {
    for (const char* entry : {"auth.json", "skills", "rules"}) {
      sync_codex_user_entry(*user / entry, home / entry, context.settings.sandboxed, below);
    }
  }
  // config.toml is written last. trust_codex_hooks later rereads it and adds its hook trust
  // tables.
  write_file(home / "config.toml", codex_config_toml(context), below);
}

// Only the first element of result.data is examined. The first hook there whose eventName is
// "stop" yields (key, currentHash), and a missing or non-string field becomes "".
std::optional<std::pair<std::string, std::string>> parse_codex_stop_hook_trust(const json& message) {
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return std::nullopt;
  const auto data = result->find("data");
  if (data == result->end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return std::nullopt;
  const auto hooks = (*data)[0].find("hooks");
  if (hooks == (*data)[0].end() || !hooks->is_array() || hooks->empty()) return std::nullopt;
  for (const json& entry : *hooks) {
    if (!entry.is_object()) continue;
    const auto event = entry.find("eventName");
    if (event == entry.end() || !event->is_string() || *event != "stop") continue;
    const auto text = [&](const char* name) {
      const auto found = entry.find(name);
      return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    return std::pair(text("key"), text("currentHash"));
  }
  return std::nullopt;
}

// Replaces or appends the [hooks.state."<key>"] table. A matching table is cut up to the next line
// that starts with "[" and rewritten in place. With no match the block is appended after a blank
// line, or stands alone when the text is empty. For example, "a = 1\n\n<header>\ntrusted_hash =
// \"old\"\n[x]" becomes "a = 1\n\n<header>\ntrusted_hash = \"new\"\n\n[x]".
std::string set_hook_trust(const std::string& text, const std::string& key, const std::string& hash) {
  const auto trim_end = [](std::string value) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
  };
  const std::string header = "[hooks.state." + json_string(key) + "]";
  const std::string block = header + "\ntrusted_hash = " + json_string(hash) + "\n";
  const std::string trimmed = trim_end(text);
  const std::size_t at = trimmed.find(header);
  if (at == std::string::npos) return trimmed.empty() ? block : trimmed + "\n\n" + block;
  const std::string before = trim_end(trimmed.substr(0, at));
  std::string after;
  if (const std::size_t next = trimmed.find("\n[", at + header.size()); next != std::string::npos) {
    after = trimmed.substr(next + 1);
    after.erase(0, after.find_first_not_of(" \t\r\n\f\v"));
  }
  std::string out = before.empty() ? block : before + "\n\n" + block;
  if (!after.empty()) out += "\n" + after;
  return out;
}

void trust_codex_hooks(const std::string& binary, const AgentContext& context, std::chrono::milliseconds limit) {
  const auto trust = ask_app_server(binary, context, limit);
  // With no answer, or a blank hash, config.toml is left untouched.
  if (!trust || util::is_blank(trust->second)) return;
  std::vector<std::pair<std::string, std::string>> entries = {*trust};
  // The app server runs on the host with the host home, so the key it reports reflects that home.
  // The sandbox's key gets the same hash.
  if (context.sandbox && trust->first != kSandboxHookKey) entries.emplace_back(kSandboxHookKey, trust->second);
  const fs::path config = codex_home_dir(context) / "config.toml";
  const Below below = agent_roots(context).root_for(config);
  std::string text = read_file_if_readable(config, below).value_or(std::string());
  for (const auto& [key, hash] : entries) {
    if (util::is_blank(key) || util::is_blank(hash)) continue;
    text = set_hook_trust(text, key, hash);
  }
  write_file(config, text, below);
}

// The order matters. The home and config come first, then the stop hook script and hooks.json, and
// last the trust, so the app server can list the stop hook and report its hash.
void CodexAgent::configure_auto_continue(const AgentContext& context) const {
  context.validate();
  const fs::path home = codex_home_dir(context);
  std::string hook_command;
  if (context.sandbox) {
    const fs::path sandbox_home = context.sandbox->host_home;
    create_dir(sandbox_home, std::nullopt, 0700, true);
    for (const char* folder : {".local/bin", ".codex/log", ".codex/tmp", ".codex/cache", ".codex/memories"}) {
      create_dir(sandbox_home / folder, sandbox_home);
    }
    // The link target is a guest path inside the sandbox, not a host file.
    symlink_or_copy_file("/sandbox-bin/codex", sandbox_home / ".local" / "bin" / "codex", sandbox_home);
    write_sandbox_hosts_file(context);
    prepare_codex_home(context);
    // The hook command uses the guest path of the script. Outside a sandbox the host path is
    // shell-quoted instead.
    hook_command = "python3 /home/agent/.codex/stop_hook.py";
  } else {
    prepare_codex_home(context);
    hook_command = "python3 " + util::shell_quote((home / "stop_hook.py").string());
  }
  const Below below = agent_roots(context).root_for(home);
  write_executable_file(home / "stop_hook.py", data::kStopHookPy, below);
  write_file(home / "hooks.json", hooks_json(hook_command), below);
  trust_codex_hooks(binary(), context, answer_limit_);
}

void CodexAgent::collect_transcripts(const AgentContext& context) const {
  const fs::path home = codex_home_dir(context);
  const Below below = agent_roots(context).root_for(home);
  const fs::path history = home / "history.jsonl";
  struct stat info;
  // A missing history means there is nothing to collect. The check uses lstat within the root when
  // confined, and stat otherwise.
  if (below ? !util::lstat_within(*below, history) : ::stat(history.c_str(), &info) != 0) return;
  std::string text;
  try {
    text = below ? util::read_file_within(*below, history) : util::read_file(history);
  } catch (const util::IoError& error) {
    throw vocabulary::ProviderError::io(error.what(), error.raw_os_error());
  }
  std::optional<std::string> session_id;
  // The last line with a non-blank string session_id wins. Lines that are not JSON objects are
  // skipped.
  for (const std::string_view line : util::split_lines(text)) {
    const json value = json::parse(util::trim_unicode(line), nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    const auto id = value.find("session_id");
    if (id == value.end() || !id->is_string()) continue;
    const std::string_view trimmed = util::trim_unicode(id->get_ref<const std::string&>());
    if (!trimmed.empty()) session_id = std::string(trimmed);
  }
  if (!session_id) return;
  if (!transcript::is_single_component(*session_id)) {
    throw vocabulary::ProviderError::invalid_config("provider session id must be a single path component");
  }
  // The id is stored before the transcript is searched, so it is kept even when no transcript is
  // found.
  write_session_id(context, name(), *session_id);
  // Searched in the agent's own session folder, not through the home's link to it.
  const fs::path sessions = context.paths.session_dir / "codex" / "sessions";
  const auto found = find_latest_matching_jsonl(sessions, *session_id);
  if (!found) return;
  std::string transcript;
  try {
    transcript = util::read_file_within(sessions, *found);
  } catch (const util::IoError&) {
    return;  // reached through a link: not the agent's own file
  }
  create_dir(context.paths.transcript_dir, std::nullopt);
  const fs::path copy = context.paths.transcript_dir / (*session_id + ".jsonl");
  // The copy is named "<id>.jsonl" in the transcript folder and replaces any earlier copy of the
  // same session.
  write_file(copy, transcript, agent_roots(context).root_for(copy));
}

}  // namespace zorvane::provider::codex
