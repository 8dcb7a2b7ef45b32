/*
 * Installs agent programs, after an optional confirmation from the user. confirm_install prompts
 * on a terminal and reads one answer. install chooses by kind: Codex goes through npm into the
 * managed folder, Kimi through uv with its tool and bin folders redirected into the managed
 * folder, and Claude through its existing launcher or the downloaded install script. Every
 * installer command goes through run_inherited, which gives it the terminal and a time limit.
 * install clears the VersionProbe at the end so that later discovery probes the new files.
 */
#include "provider/installation/installers.hpp"

#include "ascii/ascii.hpp"
#include "provider/installation/executable.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/shell_quote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zorvane::provider::installation {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& text) {
  // Only ASCII whitespace is trimmed.
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

// One line from the descriptor, byte by byte so nothing after it is consumed.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    const std::size_t count = util::read_some(fd, &c, 1);
    // A count of 0 is end of input: a last line without a newline is still returned, input with no
    // bytes at all gives nothing, and a bare "\n" gives an empty line.
    if (count == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void require_on_path(const std::string& installer, const std::string& program) {
  // Relies on exists_on_path, so any kind of file with that name passes.
  if (!exists_on_path(program)) throw util::Error(installer + " requires '" + program + "' in PATH");
}

std::string shown(const util::Command& command) {
  // Each piece is shell-quoted so the announced command reads as a shell command line.
  std::string text = util::shell_quote(command.program().string());
  for (const std::string& arg : command.arguments()) text += " " + util::shell_quote(arg);
  return text;
}

void announce(const InstallerTerminal& terminal, const InstallSpec& spec, const std::optional<std::string>& version,
              const std::string& command) {
  util::write_all(terminal.output,
                  "Installing " + spec.name + InstallSpec::version_suffix(version) + ": " + command + "\n");
}

void create_managed(const fs::path& dir) {
  try {
    util::create_dir_all(dir);
  } catch (const util::IoError& error) {
    throw util::Error("failed to create " + dir.string() + ": " + error.what());
  }
}

// A private folder for the downloaded script, removed with it.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/zorvane-install.XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder with mode 0700; an empty TMPDIR is
    // treated as unset.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw util::Error("failed to create a folder for the Claude installer: " + util::os_error_text(errno));
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    // Errors are ignored, since the destructor must not throw.
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void install_claude_script(const InstallerTerminal& terminal, const InstallSpec& spec) {
  // Both tools are checked before any temporary folder is made.
  require_on_path("Claude installer", "bash");
  require_on_path("Claude installer", "curl");
  PrivateFolder folder;
  const fs::path script = folder.path() / "install.sh";
  util::Command download("curl");
  // Certificates verified, HTTPS only, also across redirects; the script lands in a file that is
  // run only after the download completed.
  download.args({"--proto", "=https", "--proto-redir", "=https", "--fail", "--silent", "--show-error", "--location",
                 "--output", script.string(), kClaudeInstallScriptUrl});
  util::Command run("bash");
  run.arg(script.string());
  announce(terminal, spec, std::nullopt, shown(download) + " && " + shown(run));
  // Created private before curl writes into it (curl keeps an existing file's mode).
  const util::UniqueFd created(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created) throw util::Error("failed to create " + script.string() + ": " + util::os_error_text(errno));
  // run_inherited throws when the download fails, so bash runs only after a complete download.
  run_inherited(download, "download the Claude installer", terminal.limit);
  run_inherited(run, "install Claude", terminal.limit);
}

void claude_install_version(const InstallerTerminal& terminal, const InstallSpec& spec, const fs::path& launcher,
                            const std::string& version) {
  util::Command command(launcher);
  command.args({"install", version});
  announce(terminal, spec, version, shown(command));
  run_inherited(command, "install Claude " + version, terminal.limit);
}

void install_claude(const InstallSpec& spec, const std::optional<std::string>& version,
                    const InstallerTerminal& terminal, VersionProbe& probe) {
  // Looked up without a version, so any launcher counts; when a version is wanted and this
  // launcher probes successfully, its own install command is used and the script is skipped.
  auto launcher = discover(spec, std::nullopt, std::nullopt, probe);
  if (version && launcher && probe.probe(*launcher).index() == 0) {
    claude_install_version(terminal, spec, *launcher, *version);
    return;
  }
  install_claude_script(terminal, spec);
  // The script may have replaced files, so cached probes are dropped before looking again.
  probe.forget();
  // Without a version, what the script installed is the result.
  if (!version) return;
  launcher = discover(spec, std::nullopt, std::nullopt, probe);
  if (!launcher) throw util::Error("Claude was installed but its launcher was not found");
  const auto& result = probe.probe(*launcher);
  if (result.index() == 1) {
    throw util::Error("Claude was installed but its launcher is unusable at " + launcher->string() + ": " +
                      std::get<1>(result));
  }
  // After the script, the new launcher installs the requested version.
  claude_install_version(terminal, spec, *launcher, *version);
}

}  // namespace

void confirm_install(const InstallSpec& spec, const std::optional<std::string>& version, int input, int output) {
  // Both descriptors must be terminals; otherwise this throws before anything is printed.
  if (::isatty(input) != 1 || ::isatty(output) != 1) {
    throw util::Error(spec.name +
                      " requires installation, but confirmation is unavailable in a non-interactive process; use "
                      "install='if-missing' to install automatically or install='never' to disable installation");
  }
  try {
    util::write_all(output,
                    spec.name + InstallSpec::version_suffix(version) + " is not installed. Install now? [y/N] ");
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to show installation prompt: ") + error.what());
  }
  std::optional<std::string> line;
  try {
    line = read_line(input);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to read installation confirmation: ") + error.what());
  }
  // e.g. " Yes\r" trims and lowers to "yes" and is accepted; an empty answer or end of input
  // cancels.
  const std::string answer = ascii::to_lower(trimmed(line.value_or("")));
  if (!line || (answer != "y" && answer != "yes")) throw util::Error(spec.name + " installation cancelled");
}

void run_inherited(const util::Command& command, const std::string& description, std::chrono::milliseconds limit) {
  // A copy is taken, so the caller's Command keeps its own stdio settings.
  util::Command inherited = command;
  inherited.set_stdin(util::Stdio::inherit()).set_stdout(util::Stdio::inherit()).set_stderr(util::Stdio::inherit());
  util::ExitStatus status(0);
  try {
    // Same process group as ours, so that Ctrl+C on the terminal reaches the installer too.
    status = inherited.spawn().wait_within(limit);
  } catch (const util::IoError& error) {
    throw util::Error("failed to " + description + ": " + error.what());
  }
  if (!status.success()) throw util::Error("failed to " + description + ": command exited with " + status.to_string());
}

void install(const InstallSpec& spec, const std::optional<std::string>& version, const fs::path& providers,
             const InstallerTerminal& terminal, VersionProbe& probe) {
  // Claude's branch never uses `dir`; it installs wherever its launcher or script puts it.
  const fs::path dir = managed_dir(providers, version);
  const std::string label = version.value_or("latest");
  switch (spec.kind) {
    case ProgramKind::Claude:
      install_claude(spec, version, terminal, probe);
      break;
    case ProgramKind::Codex: {
      require_on_path("Codex installer", "npm");
      create_managed(dir);
      util::Command command("npm");
      // --prefix places the program in node_modules/.bin under the managed folder, where discover
      // looks for it.
      command.args({"install", "--prefix", dir.string(), "@openai/codex@" + label});
      announce(terminal, spec, version, shown(command));
      run_inherited(command, "install Codex " + label, terminal.limit);
      break;
    }
    case ProgramKind::Kimi: {
      require_on_path("Kimi installer", "uv");
      create_managed(dir);
      util::Command command("uv");
      // --force makes uv reinstall over an existing tool of the same name.
      command.args({"tool", "install", "--force", version ? "kimi-cli==" + *version : std::string("kimi-cli")});
      command.env("UV_TOOL_DIR", (dir / "tools").string()).env("UV_TOOL_BIN_DIR", (dir / "bin").string());
      announce(terminal, spec, version, shown(command));
      run_inherited(command, "install Kimi " + label, terminal.limit);
      break;
    }
  }
  // Runs for every kind, even after install_claude has already cleared the cache once.
  probe.forget();
}

}  // namespace zorvane::provider::installation
