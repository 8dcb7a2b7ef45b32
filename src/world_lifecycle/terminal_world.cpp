/*
 * Helpers for a world shown in a terminal multiplexer. start_sidecars writes each configured
 * sidecar as a script under the run's runtime folder and starts it beside the world's window.
 * Secret variables go into a 0600 env file that the script sources, and public ones go into the
 * request. wait_for_free_port polls loopback until nothing accepts, log_tail turns a log into
 * error text, and kill_port_relays finds the user's socat processes relaying given ports and kills
 * them.
 */
#include "world_lifecycle/terminal_world.hpp"

#include "agent/command_file.hpp"
#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/shell_quote.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zorvane::world_lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPortProbeInterval{250};
constexpr std::size_t kLogTailLines = 80;

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A blocking loopback connect; success means something is listening. A socket that cannot be
// created counts as a free port.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Whether `command_line` (NUL-separated) names a relay to `port`: "TCP:localhost:{port}" not
// followed by another digit, so port 80 does not match 8080.
bool relays_port(const std::string& command_line, std::uint16_t port) {
  const std::string needle = "TCP:localhost:" + std::to_string(port);
  // The search resumes one past each match, so later occurrences are still checked. For port 80 in
  // "TCP:localhost:8080,TCP:localhost:80", the first hit is followed by '8' and skipped, and the
  // second ends the string and matches.
  for (std::size_t at = command_line.find(needle); at != std::string::npos; at = command_line.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == command_line.size() || !ascii::is_digit(command_line[end])) return true;
  }
  return false;
}

}  // namespace

// An ASCII byte is kept if it is alphanumeric, '-', '_' or '.'. Each multi-byte sequence becomes
// one '_', and undecodable bytes advance by the decoder's subpart. "café x" gives "caf__x".
std::string sanitize_terminal_name(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    const utf8::Sequence sequence = utf8::decode(name, at);
    const bool kept =
        sequence.length == 1 && (ascii::is_alnum(name[at]) || name[at] == '-' || name[at] == '_' || name[at] == '.');
    out += kept ? name[at] : '_';
    at += sequence.length != 0 ? sequence.length : sequence.subpart;
  }
  return out;
}

// Index 2 with name "My DB" gives "sidecar-2-My_DB"; a missing or blank name gives
// "sidecar-2-sidecar". The index keeps labels distinct even when sanitized names collide.
std::string sidecar_label(std::size_t index, const std::optional<std::string>& name) {
  const bool named = name && !trimmed(*name).empty();
  return "sidecar-" + std::to_string(index) + "-" + (named ? sanitize_terminal_name(*name) : "sidecar");
}

void start_sidecars(const std::vector<world::SidecarConfig>& sidecars, const SidecarStart& start,
                    const std::function<void(multiplexer::MultiplexerTarget)>& started) {
  multiplexer::EnvPairs secrets;
  for (const auto& pair : start.env) {
    if (agent::is_secret_name(pair.first)) secrets.push_back(pair);
  }
  for (std::size_t i = 0; i < sidecars.size(); ++i) {
    const world::SidecarConfig& sidecar = sidecars[i];
    // Skipped entries still use up their index, so labels keep each sidecar's position in the
    // config.
    if (sidecar.command.empty()) continue;
    const std::string label = sidecar_label(i, sidecar.name);
    const fs::path script = start.run_dir / "runtime" / (label + ".sh");
    const fs::path env_file = start.run_dir / "runtime" / (label + ".env");
    const fs::path log = start.run_dir / "logs" / (label + ".log");
    util::create_dir_all(script.parent_path(), 0700);
    std::string exports;
    for (const auto& [name, value] : secrets) exports += "export " + name + "=" + util::shell_quote(value) + "\n";
    // Only secret variables are written here, with mode exactly 0600. The script sources this
    // file, so the values stay out of the 0755 script and out of request.env.
    util::write_file_atomic(env_file, exports, util::AtomicWrite{.mode = 0600, .exact_mode = true});
    std::string words;
    for (const auto& word : sidecar.command) words += (words.empty() ? "" : " ") + util::shell_quote(word);
    const std::string content = "#!/usr/bin/env bash\nset -e\n. " + util::shell_quote(utf8::lossy_path(env_file)) +
                                "\ncd " + util::shell_quote(utf8::lossy_path(start.world_dir)) + "\nexec " + words +
                                "\n";
    util::write_file_atomic(script, content, util::AtomicWrite{.mode = 0755, .exact_mode = true});
    multiplexer::TerminalStartRequest request;
    // Under tmux the name is a window with the prefix; other multiplexers get a name prefixed with
    // the run id.
    request.name = start.multiplexer == multiplexer::MultiplexerKind::Tmux ? start.window_prefix + label
                                                                           : start.run_id + "-" + label;
    request.label = label;
    request.workspace = start.placement;
    request.session = start.session;
    request.kind = "sidecar";
    request.command_file = script;
    request.cwd = start.world_dir;
    request.log_file = log;
    request.env = agent::public_pairs(start.env);
    request.multiplexer = start.multiplexer;
    // Beside the world's own window.
    request.session_exists = true;
    try {
      // started is called for each sidecar as soon as it is up, so a caller can track those
      // already running when a later one throws.
      started(multiplexer::start_terminal(request).target);
    } catch (const util::Error& e) {
      throw util::Error("failed to start sidecar '" + label + "': " + e.what() +
                        "\ncommand file: " + utf8::lossy_path(script) + "\nlog file: " + utf8::lossy_path(log));
    }
  }
}

void wait_for_free_port(std::uint16_t port, std::chrono::seconds limit,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked only after a probe, so there is always at least one probe. With a
  // limit of 0, a port that is busy at the first probe throws at once.
  while (accepts_connections(port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw util::Error("port " + std::to_string(port) + " is still in use after " + std::to_string(limit.count()) +
                        "s");
    }
    sleep(kPortProbeInterval);
  }
}

std::string log_tail(const fs::path& log_file) {
  std::string text;
  try {
    // A read failure is returned as text instead of thrown, because the tail only decorates
    // another error.
    text = util::read_file(log_file);
  } catch (const util::IoError& e) {
    return std::string("failed to read log file: ") + e.what();
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // tmux's pipe-pane writes CR LF.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "log file is empty";
  std::string tail;
  // With 200 lines the loop starts at index 120 and keeps the last 80; with 30 lines it keeps all
  // of them.
  for (std::size_t i = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : "\n") + lines[i];
  }
  return "last " + std::to_string(kLogTailLines) + " log lines:\n" + tail;
}

void kill_port_relays(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const uid_t me = ::geteuid();
  std::vector<std::string> victims;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only numeric entries in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return ascii::is_digit(c); })) continue;
    struct stat info {};
    // Only processes owned by the effective user are considered; one that vanished fails stat and
    // is skipped.
    if (::stat(("/proc/" + name).c_str(), &info) != 0 || info.st_uid != me) continue;
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string command_line = read.str();
    // The program is argv[0], the text before the first NUL; the suffix test matches both "socat"
    // and a full path ending in it.
    const std::string program = command_line.substr(0, command_line.find('\0'));
    if (program.size() < 5 || program.compare(program.size() - 5, 5, "socat") != 0) continue;
    for (const std::uint16_t port : ports) {
      if (relays_port(command_line, port)) {
        victims.push_back(name);
        break;
      }
    }
  }
  ::closedir(proc);
  // Pids are gathered first and killed only after the directory is closed.
  for (const std::string& pid : victims) {
    try {
      util::Command("kill").arg("-9").arg(pid).output();
    } catch (const util::Error&) {
      // A relay that is gone already is what we wanted.
    }
  }
}

}  // namespace zorvane::world_lifecycle
