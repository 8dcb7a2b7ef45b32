// Keystroke echo latency through an attach client: the time from writing one character to an
// outer pseudo-terminal until the client shows it there, echoed by the line discipline of a
// persistent terminal running `cat` (which reads the line at Enter). `zorvane attach` against `tmux attach` in the same
// harness (24x80, UTF-8), with `cat` straight on the outer terminal as the floor. Prints median and p99 of each and the
// ratios.
//
// Each keystroke is a character not on the screen at the time it is typed (64 Latin and Cyrillic
// letters in turn, one per line), looked for in the printable text that arrives after it was
// sent, so a redraw of older content cannot be taken for the echo.
//
// Beside each client, its own and its server's CPU time and thread switches per keystroke (the
// key, its echo and the Enter that follows), from /proc.
//
// The two clients are measured one after the other, then once more side by side with the keys
// alternating between them (BM_InterleavedAttach, "interleaved"): a drift in the machine's load
// weighs on both alike there.
//
// ZORVANE_BENCH_KEYS sets the number of timed keystrokes per client (default 500);
// ZORVANE_BENCH_EXECUTABLE another build's executable to measure; ZORVANE_BENCH_BASELINE_EXECUTABLE
// another build's, interleaved with this one's and tmux's.

#include "daemon_api/paths/daemon_paths.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zorvane::util::Command;
using zorvane::util::UniqueFd;

constexpr int kRows = 24;
constexpr int kCols = 80;
constexpr int kWarmUpKeys = 20;
// After the line is sent, the client has this long without output to settle before the next key.
constexpr auto kSettle = 15ms;
constexpr auto kEchoTimeout = 5s;

int keystrokes() {
  const char* value = std::getenv("ZORVANE_BENCH_KEYS");
  const int keys = value ? std::atoi(value) : 500;
  return keys > 0 ? keys : 500;
}

// Two-byte UTF-8 letters whose second byte is 0xA0..0xBF: the pty line discipline echoes bytes
// 0x80..0x9F as "^" escapes, which would change what comes back.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const char lead : {'\xC3', '\xD0'}) {  // U+00E0..U+00FF, U+0420..U+043F
      for (int second = 0xA0; second <= 0xBF; ++second) out.push_back({lead, static_cast<char>(second)});
    }
    return out;
  }();
  return all;
}

// Keeps the printable text of a terminal output stream: control characters, escape and control
// sequences and strings (OSC, DCS, APC, PM, SOS) are dropped. Works across read boundaries.
class PrintableText {
 public:
  void feed(std::string_view bytes) {
    for (const char byte : bytes) step(static_cast<unsigned char>(byte));
  }
  const std::string& text() const { return text_; }

 private:
  enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

  void step(unsigned char c) {
    switch (state_) {
      case State::Ground:
        if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c >= 0x20 && c != 0x7F) {
          text_.push_back(static_cast<char>(c));
        }
        return;
      case State::Escape:
        if (c == '[') {
          state_ = State::Csi;
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          state_ = State::String;
        } else if (c >= 0x20 && c <= 0x2F) {
          state_ = State::EscapeIntermediate;
        } else {
          state_ = State::Ground;
        }
        return;
      case State::EscapeIntermediate:
        if (c < 0x20 || c > 0x2F) state_ = State::Ground;
        return;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7E) state_ = State::Ground;
        return;
      case State::String:
        if (c == 0x07) state_ = State::Ground;
        if (c == 0x1B) state_ = State::StringEscape;
        return;
      case State::StringEscape:
        state_ = c == '\\' ? State::Ground : State::String;
        return;
    }
  }

  State state_ = State::Ground;
  std::string text_;
};

// A program running on a fresh pseudo-terminal of kRows x kCols, driven from the master side.
class OuterTerminal {
 public:
  explicit OuterTerminal(Command command) : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    winsize size{};
    size.ws_row = kRows;
    size.ws_col = kCols;
    ::ioctl(master_.get(), TIOCSWINSZ, &size);
    UniqueFd slave(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    command.set_stdin(zorvane::util::Stdio::fd(slave.get()))
        .set_stdout(zorvane::util::Stdio::fd(slave.get()))
        .set_stderr(zorvane::util::Stdio::fd(slave.get()))
        .new_session()
        .controlling_terminal()
        .kill_on_drop(zorvane::util::KillOnDrop::Process);
    child_.emplace(command.spawn());
  }

  void type(std::string_view keys) { zorvane::util::write_all(master_.get(), keys); }

  // Waits up to `timeout` for output and takes what has arrived. False when there was none.
  bool pump(Clock::duration timeout) {
    pollfd ready{master_.get(), POLLIN, 0};
    const int millis = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    if (::poll(&ready, 1, std::max(millis, 0)) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      // EIO: every holder of the slave side is gone.
      ended_ = true;
      return false;
    }
    seen_output_ = true;
    text_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    return true;
  }

  // Reads until `text` shows up in the printable output after offset `from`; the time it did,
  // or nothing when it did not before `deadline`.
  std::optional<Clock::time_point> wait_for(std::string_view text, std::size_t from, Clock::time_point deadline) {
    while (true) {
      if (text_.text().find(text, from) != std::string::npos) return Clock::now();
      const Clock::time_point now = Clock::now();
      if (now >= deadline || ended_) return std::nullopt;
      pump(deadline - now);
    }
  }

  // Takes output until none has come for `quiet` (or `limit` has passed).
  void settle(Clock::duration quiet, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline && pump(quiet)) {
    }
  }

  // The client has drawn something and then gone quiet.
  bool wait_until_drawn() {
    const Clock::time_point deadline = Clock::now() + 20s;
    while (!seen_output_ && !ended_ && Clock::now() < deadline) pump(100ms);
    settle(300ms, 5s);
    return seen_output_ && !ended_;
  }

  // Types `keys` that end the client and gives it a moment to go.
  void finish(std::string_view keys) {
    if (!ended_) type(keys);
    const Clock::time_point deadline = Clock::now() + 3s;
    while (!ended_ && Clock::now() < deadline) {
      pump(50ms);
      if (child_->try_wait()) return;
    }
  }

  std::size_t text_size() const { return text_.text().size(); }
  pid_t pid() const { return child_->pid(); }

 private:
  UniqueFd master_;
  std::optional<zorvane::util::Child> child_;
  PrintableText text_;
  bool seen_output_ = false;
  bool ended_ = false;
};

// A private directory under the system temporary directory, removed at the end.
class PrivateDir {
 public:
  PrivateDir() {
    std::string pattern = (fs::temp_directory_path() / "zorvane-keys-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~PrivateDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every program started here, the daemon and its terminals included, gets a quick shell, a
// UTF-8 locale and no sign of an enclosing multiplexer. HOME points into `dir` so that no start-up
// file of the machine's user is read.
void use_private_environment(const fs::path& dir) {
  for (const char* name : {"runtime", "state", "home"}) fs::create_directories(dir / name);
  ::setenv("ZORVANE_DAEMON_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("ZORVANE_DAEMON_STATE_DIR", (dir / "state").c_str(), 1);
  ::setenv("ZORVANE_HOME", (dir / "home").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  for (const char* name :
       {"TMUX", "TMUX_PANE", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "ZORVANE_TERMINAL_RUNTIME_ID",
        "ZORVANE_AGENT_CONTROL_SOCKET", "ZORVANE_AGENT_CONTROL_TOKEN", "ZORVANE_AGENT_CONTROL_TOKEN_FILE"}) {
    ::unsetenv(name);
  }
}

// Runs a set-up command to its end; its error output when it failed.
std::optional<std::string> run(const Command& command) {
  const zorvane::util::Output output = command.output();
  if (output.status.success()) return std::nullopt;
  return command.program().string() + " failed (" + output.status.to_string() + "): " + output.stderr_data;
}

struct Summary {
  double median_us = 0;
  double p99_us = 0;
  // The server's (daemon's) and the client's CPU time and thread switches per timed keystroke
  // (key, echo, Enter).
  double server_cpu_us = 0;
  double server_switches = 0;
  double client_cpu_us = 0;
  double client_switches = 0;
};

std::string read_text(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The words of a process's command line.
std::vector<std::string> command_words(const fs::path& process) {
  std::vector<std::string> words;
  std::ifstream file(process / "cmdline", std::ios::binary);
  for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
  return words;
}

// The server of the private environment in `dir`: a process whose environment or command line
// names `dir` and whose command line has the word `word` (and not the word "attach"). Whole words,
// since a path on the command line may hold either. Nothing when there is none.
std::optional<pid_t> find_server(const fs::path& dir, std::string_view word) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> words = command_words(entry.path());
    const auto has = [&](std::string_view wanted) {
      return std::find(words.begin(), words.end(), wanted) != words.end();
    };
    if (!has(word) || has("attach")) continue;
    // A server may name its private directory on its command line (the socket) or not.
    if (read_text(entry.path() / "cmdline").find(dir.string()) == std::string::npos &&
        read_text(entry.path() / "environ").find(dir.string()) == std::string::npos) {
      continue;
    }
    return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// CPU time (ns, from schedstat) and thread switches (voluntary and not) of all of a process's
// threads so far.
struct ProcessCost {
  double cpu_ns = 0;
  double switches = 0;
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ignored)) {
    cost.cpu_ns += std::atof(read_text(task.path() / "schedstat").c_str());
    const std::string status = read_text(task.path() / "status");
    for (const std::string_view field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      for (std::size_t at = status.find(field); at != std::string::npos; at = status.find(field, at + 1)) {
        if (at > 0 && status[at - 1] != '\n') continue;
        cost.switches += std::atof(status.c_str() + at + field.size());
      }
    }
  }
  return cost;
}

std::map<std::string, Summary>& summaries() {
  static std::map<std::string, Summary> all;
  return all;
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

// Types one key and waits for its echo; then ends the line so the key leaves the input line, and
// lets the client settle. The echo time in seconds, or nothing on a timeout.
std::optional<double> one_keystroke(OuterTerminal& outer, std::size_t index) {
  const std::string& key = keys()[index % keys().size()];
  const std::size_t from = outer.text_size();
  const Clock::time_point sent = Clock::now();
  outer.type(key);
  const std::optional<Clock::time_point> echoed = outer.wait_for(key, from, sent + kEchoTimeout);
  if (!echoed) return std::nullopt;
  outer.type("\r");
  outer.settle(kSettle, 2s);
  return std::chrono::duration<double>(*echoed - sent).count();
}

// The keystrokes timed on one client, and what it and its server spent on them.
class Recording {
 public:
  Recording(OuterTerminal& outer, std::string label, std::optional<pid_t> server)
      : outer_(outer), label_(std::move(label)), server_(server) {}

  // Waits for the first drawing and types the warm-up keys. False (and the benchmark skipped)
  // when the client does not answer.
  bool prepare(benchmark::State& state) {
    if (!outer_.wait_until_drawn()) {
      state.SkipWithError("the client showed nothing or ended before the first keystroke");
      return false;
    }
    for (; index_ < kWarmUpKeys; ++index_) {
      if (!one_keystroke(outer_, index_)) {
        state.SkipWithError("a warm-up keystroke was not echoed");
        return false;
      }
    }
    server_before_ = server_ ? process_cost(*server_) : ProcessCost{};
    client_before_ = process_cost(outer_.pid());
    return true;
  }

  // One timed keystroke; its echo time in seconds, or nothing (and the benchmark skipped).
  std::optional<double> key(benchmark::State& state) {
    const std::optional<double> seconds = one_keystroke(outer_, index_++);
    if (!seconds) {
      state.SkipWithError("a keystroke was not echoed within 5 s");
      return std::nullopt;
    }
    samples_.push_back(*seconds);
    return seconds;
  }

  // Records median and p99 (and the costs per key) under the label; `prefix` names the counters.
  void finish(benchmark::State& state, const std::string& prefix = {}) {
    if (samples_.empty()) return;
    Summary summary{percentile(samples_, 0.5) * 1e6, percentile(samples_, 0.99) * 1e6};
    state.counters[prefix + "median_us"] = summary.median_us;
    state.counters[prefix + "p99_us"] = summary.p99_us;
    const auto keys = static_cast<double>(samples_.size());
    if (server_) {
      const ProcessCost after = process_cost(*server_);
      summary.server_cpu_us = (after.cpu_ns - server_before_.cpu_ns) / 1e3 / keys;
      summary.server_switches = (after.switches - server_before_.switches) / keys;
      state.counters[prefix + "server_cpu_us"] = summary.server_cpu_us;
      state.counters[prefix + "server_switches"] = summary.server_switches;
    }
    const ProcessCost client_after = process_cost(outer_.pid());
    summary.client_cpu_us = (client_after.cpu_ns - client_before_.cpu_ns) / 1e3 / keys;
    summary.client_switches = (client_after.switches - client_before_.switches) / keys;
    summaries()[label_] = summary;
  }

 private:
  OuterTerminal& outer_;
  std::string label_;
  std::optional<pid_t> server_;
  std::size_t index_ = 0;
  std::vector<double> samples_;
  ProcessCost server_before_;
  ProcessCost client_before_;
};

// Times keystrokes on a client that is drawn and ready; records median and p99 under `label`.
void measure(benchmark::State& state, OuterTerminal& outer, const std::string& label,
             std::optional<pid_t> server = std::nullopt) {
  Recording recording(outer, label, server);
  if (!recording.prepare(state)) return;
  for (auto _ : state) {
    const std::optional<double> seconds = recording.key(state);
    if (!seconds) break;
    state.SetIterationTime(*seconds);
  }
  recording.finish(state);
}

// `cat` straight on the outer terminal: the pseudo-terminal's own echo, the floor for both clients.
void BM_DirectCat(benchmark::State& state) {
  PrivateDir dir;
  use_private_environment(dir.path());
  OuterTerminal outer(Command("cat"));
  // cat draws nothing: one echoed key is its sign of life.
  outer.type("-");
  if (!outer.wait_for("-", 0, Clock::now() + kEchoTimeout)) {
    state.SkipWithError("cat did not echo");
    return;
  }
  measure(state, outer, "cat");
}

// The executable measured: ZORVANE_BENCH_EXECUTABLE runs another build (a before-and-after
// comparison), the build's own otherwise.
std::string zorvane_executable() {
  const char* other = std::getenv("ZORVANE_BENCH_EXECUTABLE");
  return other ? other : ZORVANE_BIN_PATH;
}

// Stops the daemon of the private environment in `dir` (the current one when this is made) at the
// end, whether or not it was started.
class DaemonStopper {
 public:
  explicit DaemonStopper(fs::path dir, std::string executable = zorvane_executable())
      : dir_(std::move(dir)),
        executable_(std::move(executable)),
        paths_(zorvane::daemon_api::paths::DaemonPaths::discover()) {}
  ~DaemonStopper() {
    use_private_environment(dir_);
    try {
      (void)Command(executable_).args({"daemon", "stop"}).output();
    } catch (const std::exception&) {
    }
    // The daemon saves its catalogues after answering; let it finish before the files go.
    for (int i = 0; i < 500 && fs::exists(paths_.socket()); ++i) std::this_thread::sleep_for(10ms);
  }
  DaemonStopper(const DaemonStopper&) = delete;
  DaemonStopper& operator=(const DaemonStopper&) = delete;

 private:
  fs::path dir_;
  std::string executable_;
  zorvane::daemon_api::paths::DaemonPaths paths_;
};

void BM_ZorvaneAttach(benchmark::State& state) {
  PrivateDir dir;
  use_private_environment(dir.path());
  DaemonStopper stopper(dir.path());
  if (auto error = run(Command(zorvane_executable()).args({"terminal", "--detach", "--name", "x", "--", "cat"}))) {
    state.SkipWithError(error->c_str());
    return;
  }
  OuterTerminal outer(Command(zorvane_executable()).args({"attach", "x"}));
  measure(state, outer, "zorvane", find_server(dir.path(), "serve"));
  outer.finish(
      "\x02"
      "d");
}

// A private tmux server on a socket in `dir`, without any configuration file; killed at the end.
class TmuxServer {
 public:
  explicit TmuxServer(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
  ~TmuxServer() {
    try {
      (void)command({"kill-server"}).output();
    } catch (const std::exception&) {
    }
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  Command command(const std::vector<std::string>& args) const {
    return Command("tmux").args({"-u", "-S", socket_, "-f", "/dev/null"}).args(args);
  }

 private:
  std::string socket_;
};

// Starts tmux's session running cat at the benchmark's size; says why it could not in `state`.
bool start_cat_session(benchmark::State& state, const TmuxServer& tmux) {
  const std::vector<std::string> create = {"new-session",         "-d", "-x", std::to_string(kCols), "-y",
                                           std::to_string(kRows), "cat"};
  if (auto error = run(tmux.command(create))) {
    state.SkipWithError(error->c_str());
    return false;
  }
  return true;
}

void BM_TmuxAttach(benchmark::State& state) {
  PrivateDir dir;
  use_private_environment(dir.path());
  TmuxServer tmux(dir.path());
  if (!start_cat_session(state, tmux)) return;
  OuterTerminal outer(tmux.command({"attach"}));
  measure(state, outer, "tmux", find_server(dir.path(), "new-session"));
  outer.finish(
      "\x02"
      "d");
}

// `dir`, once the private environment in it is the current one.
const fs::path& entered(const fs::path& dir) {
  use_private_environment(dir);
  return dir;
}

// A zorvane terminal running cat in its own private environment, and an attach client on it.
// Throws std::runtime_error when the terminal cannot be started.
struct AttachedZorvane {
  AttachedZorvane(const fs::path& dir, const std::string& executable)
      : stopper(entered(dir), executable),
        server([&] {
          if (auto error = run(Command(executable).args({"terminal", "--detach", "--name", "x", "--", "cat"}))) {
            throw std::runtime_error(*error);
          }
          return find_server(dir, "serve");
        }()),
        outer(Command(executable).args({"attach", "x"})) {}

  DaemonStopper stopper;
  std::optional<pid_t> server;
  OuterTerminal outer;
};

// The clients attached at once, each keystroke going to one and then the next (which one starts
// turns round): the machine's load, which drifts during a run, weighs on all alike, so their
// ratio holds better than that of the runs above, one after the other. Also each one's cost per
// key, as above (an iteration is one key to each). ZORVANE_BENCH_BASELINE_EXECUTABLE adds another
// build's attach, in a private environment of its own ("baseline").
void BM_InterleavedAttach(benchmark::State& state) {
  PrivateDir dir;
  std::optional<PrivateDir> baseline_dir;
  std::optional<AttachedZorvane> zorvane;
  std::optional<AttachedZorvane> baseline;
  try {
    zorvane.emplace(dir.path(), zorvane_executable());
    if (const char* other = std::getenv("ZORVANE_BENCH_BASELINE_EXECUTABLE")) {
      baseline_dir.emplace();
      baseline.emplace(baseline_dir->path(), other);
    }
  } catch (const std::runtime_error& error) {
    state.SkipWithError(error.what());
    return;
  }
  use_private_environment(dir.path());
  TmuxServer tmux(dir.path());
  if (!start_cat_session(state, tmux)) return;
  OuterTerminal tmux_outer(tmux.command({"attach"}));
  std::vector<std::unique_ptr<Recording>> clients;
  clients.push_back(std::make_unique<Recording>(zorvane->outer, "zorvane, interleaved", zorvane->server));
  clients.push_back(
      std::make_unique<Recording>(tmux_outer, "tmux, interleaved", find_server(dir.path(), "new-session")));
  if (baseline) {
    clients.push_back(std::make_unique<Recording>(baseline->outer, "baseline, interleaved", baseline->server));
  }
  for (auto& client : clients) {
    if (!client->prepare(state)) return;
  }
  std::size_t start = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::optional<double> one = clients[(start + i) % clients.size()]->key(state);
      if (!one) break;
      seconds += *one;
    }
    if (state.error_occurred()) break;
    start = (start + 1) % clients.size();
    state.SetIterationTime(seconds);
  }
  const std::vector<std::string> prefixes = {"zorvane_", "tmux_", "baseline_"};
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->finish(state, prefixes[i]);
  const char* detach =
      "\x02"
      "d";
  zorvane->outer.finish(detach);
  tmux_outer.finish(detach);
  if (baseline) baseline->outer.finish(detach);
}

BENCHMARK(BM_DirectCat)->Iterations(keystrokes())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZorvaneAttach)->Iterations(keystrokes())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TmuxAttach)->Iterations(keystrokes())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterleavedAttach)->Iterations(keystrokes())->UseManualTime()->Unit(benchmark::kMicrosecond);

void print_comparison() {
  const auto& all = summaries();
  for (const auto& [label, summary] : all) {
    std::printf("%-20s echo latency: median %8.1f us, p99 %8.1f us", label.c_str(), summary.median_us, summary.p99_us);
    if (summary.server_switches > 0) {
      std::printf("; per key: server %6.1f us CPU, %5.1f thread switches; client %6.1f us CPU, %5.1f switches",
                  summary.server_cpu_us, summary.server_switches, summary.client_cpu_us, summary.client_switches);
    }
    std::printf("\n");
  }
  const auto ratio = [&](const std::string& one, const std::string& other) {
    const auto a = all.find(one);
    const auto b = all.find(other);
    if (a == all.end() || b == all.end()) return;
    std::printf("%s / %s: median %.2fx, p99 %.2fx\n", one.c_str(), other.c_str(),
                a->second.median_us / b->second.median_us, a->second.p99_us / b->second.p99_us);
  };
  ratio("zorvane", "tmux");
  ratio("zorvane, interleaved", "tmux, interleaved");
  ratio("baseline, interleaved", "tmux, interleaved");
  ratio("zorvane, interleaved", "baseline, interleaved");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_comparison();
  return 0;
}
