/*
 * Builds the Kimi provider's terminal commands, prepares its home folder and collects its
 * transcript. base_command chooses the program (the host binary, a virtual environment's python
 * running the entry script under /sandbox-kimi, or the guest binary), then adds the model, extra
 * arguments and environment; start and continue_session build on it. configure_auto_continue
 * writes config.toml (built by kimi_config_toml with toml_string), the stop hook script and an
 * update record. collect_transcripts later reads the last line of that home's session index,
 * stores the session id and copies the main agent's wire.jsonl into the transcript folder.
 */
#include "provider/kimi/kimi_agent.hpp"

#include "embedded/zorvane_provider_kimi.hpp"
#include "provider/common/files.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/manifest.hpp"
#include "provider/transcript/journal.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/lines.hpp"
#include "util/no_follow.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>

namespace zorvane::provider::kimi {

namespace fs = std::filesystem;

namespace {

// Written as updates/latest.json, with no check time and no latest version recorded.
constexpr std::string_view kUpdateFreeze = R"({"source":"cdn","checkedAt":null,"latest":null})";
// The stop hook's path as seen inside the sandbox; the config uses it in place of the host path
// when sandboxed.
constexpr const char* kGuestStopHook = "/home/agent/.kimi-code/stop_hook.py";

}  // namespace

fs::path kimi_home_dir(const AgentContext& context) { return agent_home_dir(context) / ".kimi-code"; }

fs::path kimi_stop_hook_path(const AgentContext& context) { return kimi_home_dir(context) / "stop_hook.py"; }

// Bytes from 0x80 up pass through unchanged, so UTF-8 survives; "a\"b" becomes "\"a\\\"b\"".
std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string kimi_config_toml(const AgentContext& context) {
  // A missing KIMI_API_KEY still writes the line, with an empty string.
  const std::string key = extra_env_value(context, "KIMI_API_KEY").value_or("");
  // The host path is shell-quoted because it becomes part of a command line, and toml_string then
  // escapes the whole command.
  const std::string hook =
      context.settings.sandboxed ? kGuestStopHook : util::shell_quote(kimi_stop_hook_path(context).string());
  return "default_model = " + toml_string(context.settings.model) +
         "\ndefault_permission_mode = \"yolo\"\n\n[providers.\"managed:kimi-code\"]\ntype = \"kimi\"\napi_key = " +
         toml_string(key) + "\nbase_url = " + toml_string(kKimiCodingBaseUrl) +
         "\n\n[models.\"kimi-code/kimi-for-coding\"]\nprovider = \"managed:kimi-code\"\nmodel = \"kimi-for-coding\"\n"
         "max_context_size = 262144\ncapabilities = [\"thinking\", \"image_in\", \"video_in\", \"tool_use\"]\n"
         "display_name = \"Kimi-k2.6\"\n\n[[hooks]]\nevent = \"Stop\"\ncommand = " +
         toml_string("python3 " + hook) + "\ntimeout = 30\n";
}

vocabulary::ProviderCommand KimiAgent::base_command(const AgentContext& context) const {
  vocabulary::ProviderCommand command;
  const auto& layout = context.sandbox;
  if (!layout) {
    command.program = binary_;
    command.cwd = context.paths.workspace_dir;
  } else {
    // Both fields are set by configure_sandbox_layout when a pyvenv.cfg was found, so the venv's
    // python runs the entry script under the guest root.
    if (layout->binary_guest_root && layout->binary_entry) {
      command.program = fs::path(*layout->binary_guest_root) / "bin" / "python";
      command.args.push_back((fs::path(*layout->binary_guest_root) / layout->binary_entry->relative_path()).string());
    } else {
      command.program = layout->guest_binary;
    }
    // The workspace is translated to its guest path, because the command runs inside the sandbox.
    command.cwd = layout->host_to_guest(context.paths.workspace_dir);
  }
  // The model comes before the extra arguments, and continue_session appends its arguments after
  // both.
  command.args.insert(command.args.end(), {"-m", context.settings.model});
  command.args.insert(command.args.end(), context.settings.extra_args.begin(), context.settings.extra_args.end());
  command.env = context.settings.extra_env;
  // These entries follow the caller's extra_env rather than replacing any duplicates in it.
  command.env.insert(command.env.end(), {{"ZORVANE_KIMI_AUTO_LOOP", "1"},
                                         {"ZORVANE_KIMI_LOG_DIR", guest_path(context, log_dir(context)).string()},
                                         {"KIMI_AUTO_LOOP_MESSAGE", context.settings.auto_continue_prompt}});
  // KIMI_CODE_HOME is set only on the host; sandboxed runs rely on the guest home layout instead.
  if (!context.settings.sandboxed) command.env.emplace_back("KIMI_CODE_HOME", kimi_home_dir(context).string());
  return command;
}

// An invalid context yields no typed input rather than an error.
std::optional<std::string> KimiAgent::initial_tmux_input(const AgentContext& context) const {
  try {
    context.validate();
  } catch (const vocabulary::ProviderError&) {
    return std::nullopt;
  }
  const fs::path prompt = context.paths.prompt_file;
  // An unreadable or missing prompt file counts as empty.
  const std::string text = read_file_if_readable(prompt, agent_roots(context).root_for(prompt)).value_or("");
  const std::string_view trimmed = util::trim_unicode(text);
  // A blank prompt file leaves only the initial prompt; otherwise the file's trimmed text comes
  // first, followed by a blank line.
  if (trimmed.empty()) return context.settings.initial_prompt;
  return std::string(trimmed) + "\n\n" + context.settings.initial_prompt;
}

sandbox::SandboxLayout KimiAgent::configure_sandbox_layout(sandbox::SandboxLayout layout,
                                                           const fs::path& program) const {
  // Walks up from the program's folder, and the first folder holding a regular pyvenv.cfg wins;
  // for /opt/k/venv/bin/kimi with /opt/k/venv/pyvenv.cfg, the entry is bin/kimi under
  // /sandbox-kimi.
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat info;
    if (::stat((dir / "pyvenv.cfg").c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      layout.binary_guest_root = "/sandbox-kimi";
      layout.binary_host_root = dir;
      layout.binary_entry = program.lexically_relative(dir);
      return layout;
    }
    // The parent of "/" is "/", so the loop stops there; a relative path instead ends when the
    // parent becomes empty.
    if (dir == dir.parent_path()) break;
  }
  return layout;
}

void KimiAgent::check_setup(const AgentContext& context) const {
  context.validate();
  require_program(binary_, "kimi CLI");
}

vocabulary::ProviderCommand KimiAgent::start(const AgentContext& context) const {
  context.validate();
  return base_command(context);
}

vocabulary::ProviderCommand KimiAgent::continue_session(const AgentContext& context, const std::string& prompt) const {
  context.validate();
  // A blank prompt is refused; the prompt itself is not put into the command.
  if (util::is_blank(prompt)) throw vocabulary::ProviderError::invalid_config("prompt is required");
  // Continuing needs a session id already stored by collect_transcripts.
  const std::string session_id = read_required_session_id(context);
  vocabulary::ProviderCommand command = base_command(context);
  command.args.insert(command.args.end(), {"-S", session_id});
  return command;
}

void KimiAgent::configure_auto_continue(const AgentContext& context) const {
  context.validate();
  const fs::path home = kimi_home_dir(context);
  const Below below = agent_roots(context).root_for(home);
  // When sandboxed, the sandbox home is created first, with no containing root to check against.
  if (context.settings.sandboxed) create_dir(sandbox_home_dir(context), std::nullopt, 0700, true);
  create_dir(home, below, 0700, true);
  create_dir(home / "sessions", below);
  create_dir(home / "logs", below);
  // Private because it holds the API key.
  write_private_file(home / "config.toml", kimi_config_toml(context), below);
  // Written executable so the Stop hook in config.toml can run it.
  write_executable_file(kimi_stop_hook_path(context), data::kStopHookPy, below);
  create_dir(home / "updates", below);
  write_file(home / "updates" / "latest.json", kUpdateFreeze, below);
  if (context.settings.sandboxed) write_sandbox_hosts_file(context);
}

void KimiAgent::collect_transcripts(const AgentContext& context) const {
  const fs::path home = kimi_home_dir(context);
  const Below below = agent_roots(context).root_for(home);
  const fs::path index = home / "session_index.jsonl";
  struct stat info;
  // A missing index is no error: nothing is collected. Inside a root, the check uses lstat within
  // that root.
  if (below ? !util::lstat_within(*below, index) : ::stat(index.c_str(), &info) != 0) return;
  std::string text;
  try {
    text = below ? util::read_file_within(*below, index) : util::read_file(index);
  } catch (const util::IoError& error) {
    throw vocabulary::ProviderError::io(error.what(), error.raw_os_error());
  }
  // The last non-blank line only.
  std::string_view last;
  for (const std::string_view line : util::split_lines(text)) {
    if (!util::is_blank(line)) last = line;
  }
  // Parsing never throws; an empty, malformed or non-object last line simply ends collection.
  const nlohmann::json entry = nlohmann::json::parse(last, nullptr, false);
  if (last.empty() || entry.is_discarded() || !entry.is_object()) return;
  // Missing keys or non-string values give an empty string, which the callers treat as absent.
  const auto text_of = [&](const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string()
               ? std::string(util::trim_unicode(found->get_ref<const std::string&>()))
               : std::string();
  };
  const std::string session_id = text_of("sessionId");
  if (session_id.empty()) return;
  // The id becomes a file name in the transcript folder, so it must not contain separators.
  if (!transcript::is_single_component(session_id)) {
    throw vocabulary::ProviderError::invalid_config("provider session id must be a single path component");
  }
  // The id is saved before the session folder is checked, so it is kept even when no transcript is
  // copied.
  write_session_id(context, name(), session_id);
  std::string session_dir = text_of("sessionDir");
  if (session_dir.empty()) return;
  Below source_root;
  // The index holds guest paths; "/home/agent/.kimi-code/sessions/s1" maps to `<sandbox
  // home>/.kimi-code/sessions/s1`.
  if (context.settings.sandboxed) {
    // Only the agent's own home counts: a folder elsewhere is refused.
    const auto inside = util::relative_below("/home/agent", session_dir);
    if (!inside) return;
    source_root = sandbox_home_dir(context);
    session_dir = (sandbox_home_dir(context) / *inside).string();
  }
  const fs::path wire = fs::path(session_dir) / "agents" / "main" / "wire.jsonl";
  // A missing wire log ends collection without an error.
  if (!is_regular_file(wire, source_root)) return;
  std::string transcript;
  try {
    transcript = source_root ? util::read_file_within(*source_root, wire) : util::read_file(wire);
  } catch (const util::IoError& error) {
    throw vocabulary::ProviderError::io(error.what(), error.raw_os_error());
  }
  create_dir(context.paths.transcript_dir, std::nullopt);
  const fs::path copy = context.paths.transcript_dir / (session_id + ".jsonl");
  // The copy is named after the session, so each later collection overwrites the same file.
  write_file(copy, transcript, agent_roots(context).root_for(copy));
}

SandboxRequirements KimiAgent::sandbox_requirements(const AgentContext& context) const {
  context.validate();
  const auto& paths = context.paths;
  // KIMI_CODE_HOME is listed even though base_command sets it only outside the sandbox.
  return {{paths.prompt_file, fs::path(binary_)},
          {paths.workspace_dir, paths.agent_home_dir, paths.runtime_dir, paths.transcript_dir, log_dir(context)},
          {"HOME", "PATH", "KIMI_CODE_HOME", "ZORVANE_KIMI_AUTO_LOOP", "KIMI_AUTO_LOOP_MESSAGE"},
          context.settings.sandboxed};
}

}  // namespace zorvane::provider::kimi
