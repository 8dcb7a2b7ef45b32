// Output throughput of `cat` of a large mixed text file (printable lines, some colour SGR
// sequences) inside a daemon terminal with one attached raw client and one attached screen client
// both reading to the end. Compared with `cat FILE > /dev/null`; with the same command on a bare
// pseudo-terminal that this program reads itself (the kernel's own ceiling); and with tmux (a
// detached server on its own socket with an empty configuration and one client attached through a
// pseudo-terminal this program reads). A tmux client is sent the pane's screen as tmux redraws it,
// not every byte, so it is compared with a daemon terminal whose one client is a screen client
// ("ours / tmux"), not with the raw + screen pair. The command waits for one typed line before its `cat`, so
// the time runs from that keystroke, made once every reader is attached, until every reader has
// seen the end marker printed after the file. Prints MB/s for each and the ratios at the end.
// ZORVANE_BENCH_MB sets the file size (default 100).

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "daemon_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = zorvane::daemon_api::protocol;
namespace client = zorvane::daemon_api::client;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRows = 40;
constexpr std::uint16_t kCols = 120;
// Printed after the file; the command line itself never contains it, so an echo cannot match.
constexpr std::string_view kMarker = "ZV-END";
// Longest silence a reader accepts before it gives up.
constexpr std::chrono::seconds kReadTimeout{120};
// Time for a fresh shell to reach its `read` before the start key is typed.
constexpr std::chrono::milliseconds kSettle{300};

zorvane::bench::DaemonSandbox* g_daemon = nullptr;
std::filesystem::path g_file;
std::uint64_t g_file_bytes = 0;

struct Rate {
  double bytes = 0;
  double seconds = 0;
  double mb_per_s() const { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; }
};
Rate g_devnull, g_bare_pty, g_daemon_rate, g_daemon_raw_only, g_daemon_screen_only, g_tmux;

std::size_t file_megabytes() {
  const char* mb = std::getenv("ZORVANE_BENCH_MB");
  const int value = mb ? std::atoi(mb) : 100;
  return static_cast<std::size_t>(value > 0 ? value : 100);
}

// Lines of plain text, build-log lines with 16-colour, 256-colour and true-colour SGR sequences,
// and long lines that wrap.
void write_mixed_file(const std::filesystem::path& path, std::uint64_t want) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  std::uint64_t written = 0;
  for (int i = 0; written < want; ++i) {
    switch (i % 6) {
      case 0:
        block += "src/module_" + std::to_string(i) + ".cpp: compiled without warnings in 12 ms\n";
        break;
      case 1:
        block += "\x1b[1;32m[" + std::to_string(i % 100) + "%]\x1b[0m Building CXX object \x1b[38;5;" +
                 std::to_string(i % 256) + "mobj/part_" + std::to_string(i) + ".o\x1b[0m\n";
        break;
      case 2:
        block += "\x1b[31merror\x1b[0m: expected ';' at line " + std::to_string(i) + "\n";
        break;
      case 3:
        block += std::string(150, static_cast<char>('a' + i % 26)) + "\n";
        break;
      case 4:
        block += "\x1b[48;2;10;20;30mhighlighted\x1b[49m text with \x1b[4munderline\x1b[24m and more words\n";
        break;
      default:
        block += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
        break;
    }
    if (block.size() >= (1 << 16)) {
      out << block;
      written += block.size();
      block.clear();
    }
  }
  out << block;
  written += block.size();
  if (!out) throw std::runtime_error("failed to write the stream file");
  g_file_bytes = written;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Waits for one line, prints the file, then the marker, and stays until it is stopped.
std::string terminal_command() {
  return "read line; cat " + shell_quoted(g_file.string()) + "; printf 'ZV%sEND\\n' -; sleep 60";
}

// Finds the marker in a stream of blocks, also when a block boundary cuts it.
class MarkerScan {
 public:
  bool feed(std::string_view bytes) {
    const std::size_t keep = kMarker.size() - 1;
    std::string edge = tail_;
    edge.append(bytes.substr(0, keep));
    const bool found = edge.find(kMarker) != std::string::npos || bytes.find(kMarker) != std::string::npos;
    tail_.append(bytes.substr(bytes.size() > keep ? bytes.size() - keep : 0));
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    return found;
  }

 private:
  // The last bytes seen, one short of a whole marker.
  std::string tail_;
};

struct StreamResult {
  std::optional<Clock::time_point> marker_at;
  std::uint64_t output_bytes = 0;
  std::uint64_t screen_bytes = 0;
  // Terminal-bytes frames.
  std::uint64_t chunks = 0;
  std::string failure;
};

// Reads an attached terminal stream until the marker shows, in output or in a screen frame.
StreamResult read_stream_until_marker(int fd) {
  StreamResult result;
  MarkerScan scan;
  try {
    for (;;) {
      std::optional<protocol::Frame> frame = protocol::read_frame(fd);
      if (!frame) {
        result.failure = "the daemon closed the stream";
        return result;
      }
      switch (frame->kind) {
        case protocol::FrameKind::Json:
          if (frame->payload.find("terminal-ended") != std::string::npos) {
            result.failure = "the terminal ended before the marker";
            return result;
          }
          break;
        case protocol::FrameKind::TerminalBytes:
          result.output_bytes += frame->payload.size();
          ++result.chunks;
          if (scan.feed(frame->payload)) {
            result.marker_at = Clock::now();
            return result;
          }
          break;
        case protocol::FrameKind::TerminalScreen:
          result.screen_bytes += frame->payload.size();
          if (frame->payload.find(kMarker) != std::string::npos) {
            result.marker_at = Clock::now();
            return result;
          }
          break;
      }
    }
  } catch (const std::exception& error) {
    result.failure = error.what();
  }
  return result;
}

void set_read_timeout(int fd) {
  timeval timeout{};
  timeout.tv_sec = kReadTimeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

client::TerminalConnection attach(const std::string& runtime_id, protocol::TerminalPresentation presentation,
                                  bool read_only) {
  protocol::AttachTerminalRequest request;
  request.runtime_id = runtime_id;
  request.read_only = read_only;
  request.presentation = presentation;
  request.rows = kRows;
  request.cols = kCols;
  client::TerminalConnection connection =
      client::DaemonClient::connect(g_daemon->paths()).attach_terminal(std::move(request));
  set_read_timeout(connection.stream.get());
  return connection;
}

void record(benchmark::State& state, Rate& rate, double seconds) {
  state.SetIterationTime(seconds);
  rate.bytes += static_cast<double>(g_file_bytes);
  rate.seconds += seconds;
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::string command = "cat " + shell_quoted(g_file.string()) + " > /dev/null";
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
    record(state, g_devnull, std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file_bytes));
}

// Which clients are attached to the daemon terminal.
enum Clients : std::int64_t { kRawOnly = 0, kRawAndScreen = 1, kScreenOnly = 2 };

// Argument kRawAndScreen: a raw and a screen client (the figure compared with the bare terminal);
// kRawOnly: the raw client alone, to show what screen presentation costs; kScreenOnly: one screen
// client, the like of one attached tmux client.
void BM_DaemonTerminal(benchmark::State& state) {
  const auto clients = static_cast<Clients>(state.range(0));
  const bool with_raw = clients != kScreenOnly;
  const bool with_screen = clients != kRawOnly;
  Rate& rate = clients == kRawAndScreen ? g_daemon_rate : with_raw ? g_daemon_raw_only : g_daemon_screen_only;
  std::uint64_t raw_bytes = 0;
  std::uint64_t raw_chunks = 0;
  std::uint64_t screen_bytes = 0;
  for (auto _ : state) {
    const protocol::RuntimeDescriptor terminal =
        client::DaemonClient::connect(g_daemon->paths())
            .request(
                protocol::CreateTerminalRequest{g_daemon->root().string(), "bench", terminal_command(), kRows, kCols})
            .runtime;
    std::vector<client::TerminalConnection> streams;
    std::vector<std::future<StreamResult>> readers;
    std::vector<StreamResult> results;
    Clock::time_point start;
    try {
      // The first client types the start key.
      if (with_raw) streams.push_back(attach(terminal.runtime_id, protocol::TerminalPresentation::Raw, false));
      if (with_screen) {
        streams.push_back(attach(terminal.runtime_id, protocol::TerminalPresentation::Screen, with_raw));
      }
      for (const auto& stream : streams) {
        readers.push_back(std::async(std::launch::async, read_stream_until_marker, stream.stream.get()));
      }
      std::this_thread::sleep_for(kSettle);
      start = Clock::now();
      protocol::write_frame(streams.front().stream.get(), protocol::FrameKind::TerminalBytes, "\r");
    } catch (const std::exception& error) {
      // Readers blocked on their streams end once the streams are shut.
      for (const auto& stream : streams) ::shutdown(stream.stream.get(), SHUT_RDWR);
      for (auto& reader : readers) reader.wait();
      client::DaemonClient::connect(g_daemon->paths())
          .request(protocol::StopRequest{protocol::StopRuntime{terminal.runtime_id}});
      state.SkipWithError(error.what());
      return;
    }
    for (auto& reader : readers) results.push_back(reader.get());
    client::DaemonClient::connect(g_daemon->paths())
        .request(protocol::StopRequest{protocol::StopRuntime{terminal.runtime_id}});

    Clock::time_point end = start;
    for (const StreamResult& result : results) {
      if (!result.marker_at) {
        state.SkipWithError(result.failure.c_str());
        return;
      }
      end = std::max(end, *result.marker_at);
    }
    record(state, rate, std::chrono::duration<double>(end - start).count());
    if (with_raw) {
      raw_bytes += results.front().output_bytes;
      raw_chunks += results.front().chunks;
    }
    if (with_screen) screen_bytes += results.back().screen_bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file_bytes));
  // How much of the output the raw client received (a lagging client skips what left the
  // history), and in how many chunks.
  if (with_raw) {
    state.counters["raw_received_MB"] =
        benchmark::Counter(static_cast<double>(raw_bytes) / (1 << 20), benchmark::Counter::kAvgIterations);
    state.counters["raw_chunk_bytes"] =
        raw_chunks ? static_cast<double>(raw_bytes) / static_cast<double>(raw_chunks) : 0;
  }
  // What the screen client got in screen frames (snapshot and corrections).
  if (with_screen) {
    state.counters["screen_frames_MB"] =
        benchmark::Counter(static_cast<double>(screen_bytes) / (1 << 20), benchmark::Counter::kAvgIterations);
  }
}

// A program on a new pseudo-terminal of the benchmark's size, and a thread that reads everything it
// draws and notes when the marker first shows.
class PtyProgram {
 public:
  explicit PtyProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    winsize size{kRows, kCols, 0, 0};
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (child_ < 0) throw std::runtime_error("forkpty failed");
    if (child_ == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] { read_all(); });
  }

  ~PtyProgram() {
    stop_ = true;
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    reader_.join();
    ::close(master_);
  }

  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  void type(std::string_view bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("typing into the pseudo-terminal failed");
    }
  }

  std::future<Clock::time_point> marker() { return marker_.get_future(); }

 private:
  // Keeps reading after the marker so the program never blocks on a full terminal.
  void read_all() {
    MarkerScan scan;
    bool found = false;
    std::string buffer(1 << 16, '\0');
    while (!stop_) {
      pollfd entry{master_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 100);
      if (ready <= 0) continue;
      const ssize_t count = ::read(master_, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      if (!found && scan.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
        found = true;
        marker_.set_value(Clock::now());
      }
    }
    if (!found) marker_.set_exception(std::make_exception_ptr(std::runtime_error("the program ended first")));
  }

  int master_ = -1;
  pid_t child_ = -1;
  std::atomic<bool> stop_{false};
  std::promise<Clock::time_point> marker_;
  std::thread reader_;
};

// Types the start key and waits for the marker; gives the seconds between, or fails the benchmark.
std::optional<double> time_to_marker(benchmark::State& state, PtyProgram& program) {
  std::future<Clock::time_point> marker = program.marker();
  std::this_thread::sleep_for(kSettle);
  const auto start = Clock::now();
  program.type("\r");
  if (marker.wait_for(kReadTimeout) != std::future_status::ready) {
    state.SkipWithError("the marker did not show in time");
    return std::nullopt;
  }
  try {
    return std::chrono::duration<double>(marker.get() - start).count();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return std::nullopt;
  }
}

// The same command on a bare pseudo-terminal read by this program: what the kernel's terminal
// layer alone allows, the ceiling for any multiplexer.
void BM_BarePty(benchmark::State& state) {
  for (auto _ : state) {
    PtyProgram program({"/bin/sh", "-c", terminal_command()});
    const std::optional<double> seconds = time_to_marker(state, program);
    if (!seconds) return;
    record(state, g_bare_pty, *seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file_bytes));
}

// A tmux server on its own socket whose one session runs the command, and kills it at the end.
class TmuxServer {
 public:
  TmuxServer(const std::filesystem::path& dir, const std::string& command) : socket_((dir / "tmux.sock").string()) {
    const std::string start = "tmux -S " + shell_quoted(socket_) + " -f /dev/null new-session -d -s bench -x " +
                              std::to_string(kCols) + " -y " + std::to_string(kRows) + " " + shell_quoted(command) +
                              " \\; set-option -g status off";
    if (std::system(start.c_str()) != 0) throw std::runtime_error("tmux did not start");
  }

  ~TmuxServer() { std::system(("tmux -S " + shell_quoted(socket_) + " kill-server 2>/dev/null").c_str()); }

  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  const std::string& socket() const { return socket_; }

  // Waits until a client shows in the server's client list.
  bool wait_attached() const {
    const std::string list = "tmux -S " + shell_quoted(socket_) + " list-clients 2>/dev/null";
    for (int i = 0; i < 500; ++i) {
      FILE* pipe = ::popen(list.c_str(), "r");
      char line[256];
      const bool listed = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
      if (pipe) ::pclose(pipe);
      if (listed) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string socket_;
};

void BM_Tmux(benchmark::State& state) {
  for (auto _ : state) {
    zorvane::bench::ScratchDir dir;
    TmuxServer server(dir.path(), terminal_command());
    PtyProgram client({"tmux", "-S", server.socket(), "attach-session", "-t", "bench"});
    if (!server.wait_attached()) {
      state.SkipWithError("the tmux client did not attach");
      return;
    }
    const std::optional<double> seconds = time_to_marker(state, client);
    if (!seconds) return;
    record(state, g_tmux, *seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file_bytes));
}

BENCHMARK(BM_CatToDevNull)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePty)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonTerminal)
    ->Arg(kRawAndScreen)
    ->Arg(kRawOnly)
    ->Arg(kScreenOnly)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tmux)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The tmux client draws for this terminal type; the daemon's terminals set their own.
  ::setenv("TERM", "xterm-256color", 1);
  zorvane::bench::DaemonSandbox daemon;
  g_daemon = &daemon;
  g_file = daemon.root() / "stream.txt";
  write_mixed_file(g_file, static_cast<std::uint64_t>(file_megabytes()) << 20);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("file: %.1f MB\n", static_cast<double>(g_file_bytes) / (1 << 20));
  const auto line = [](const char* name, const Rate& rate) {
    if (rate.seconds > 0) std::printf("%-34s %10.1f MB/s\n", name, rate.mb_per_s());
  };
  line("cat > /dev/null:", g_devnull);
  line("bare pseudo-terminal:", g_bare_pty);
  line("daemon terminal, raw + screen:", g_daemon_rate);
  line("daemon terminal, raw client only:", g_daemon_raw_only);
  line("daemon terminal, screen client only:", g_daemon_screen_only);
  line("tmux, one attached client:", g_tmux);
  if (g_daemon_rate.seconds > 0 && g_devnull.seconds > 0) {
    std::printf("%-34s %10.3f\n", "ours / devnull:", g_daemon_rate.mb_per_s() / g_devnull.mb_per_s());
  }
  if (g_daemon_rate.seconds > 0 && g_bare_pty.seconds > 0) {
    std::printf("%-34s %10.3f\n", "ours / bare pseudo-terminal:", g_daemon_rate.mb_per_s() / g_bare_pty.mb_per_s());
  }
  // One client that is sent the screen on each side.
  if (g_daemon_screen_only.seconds > 0 && g_tmux.seconds > 0) {
    std::printf("%-34s %10.3f\n", "ours (screen client) / tmux:", g_daemon_screen_only.mb_per_s() / g_tmux.mb_per_s());
  }
  g_daemon = nullptr;
  return 0;
}
