// A terminal's output and keystrokes through the app's terminal socket (a page acknowledging each
// chunk) against a raw daemon attach client on the same terminal, in the same run:
//   throughput: `head -c 100000000` of one repeated byte printed in the terminal, MB/s;
//   keystroke round trip: one byte typed into `cat` until its echo comes back, median and p99.
// Goals: throughput at least 0.5x the raw client's, median at most 1.5x and p99 at most 2x.
// The keystroke is also timed through a bare pty-to-WebSocket relay (bare_terminal_relay: the same
// shell on a pseudo-terminal of its own, one Beast server, no daemon), the browser terminal's
// floor; goal: the browser socket's median at most 1.5x the relay's.
// Runs the real executable in a private world; ZORVANE_BENCH_KEYS sets the keystrokes (200), and
// ZORVANE_BENCH_KEYS_ONLY=1 skips the throughput runs, ZORVANE_BENCH_EXECUTABLE measures another
// build's executable.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/ws_client.hpp"
#include "util/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace protocol = zorvane::daemon_api::protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 100'000'000;

// The command prints its marker computed, so the echo of the command line never holds it.
std::string print_command(int factor) {
  return "head -c 100000000 /dev/zero | tr '\\0' x; echo; echo bench-done-$((6*" + std::to_string(factor) + "))\n";
}
std::string marker(int factor) { return "bench-done-" + std::to_string(6 * factor); }

int keystrokes() {
  const char* value = std::getenv("ZORVANE_BENCH_KEYS");
  const int keys = value ? std::atoi(value) : 200;
  return keys > 0 ? keys : 200;
}

// One side of the comparison: types bytes and hands out what the terminal printed.
struct Client {
  std::function<void(const std::string&)> type;
  // The next output bytes (empty when only control messages came).
  std::function<std::string()> read;
  // Output read past the last text waited for: one chunk may hold the echo of a line and the
  // program's copy of it, and the second wait must find it there.
  std::string unread;
  // What the client does once it has shown what it read (a page acknowledges the chunk then).
  std::function<void()> shown = [] {};
};

// Plays the page: like the browser UI, it acknowledges a chunk once it has shown its bytes, not
// on the announcement (a keystroke's echo is timed when it arrives, before its acknowledgement).
Client page(zorvane::test::WsClient& ws) {
  auto announced = std::make_shared<std::optional<std::uint64_t>>();
  auto shown = std::make_shared<std::optional<std::uint64_t>>();
  auto acknowledge = [&ws, shown] {
    if (*shown) ws.send_json({{"type", "ack"}, {"sequence", **shown}});
    shown->reset();
  };
  Client client{[&ws](const std::string& bytes) { ws.send_binary(bytes); },
                [&ws, announced, shown, acknowledge]() -> std::string {
                  acknowledge();
                  auto message = ws.read(30s);
                  auto* got = std::get_if<zorvane::test::WsMessage>(&message);
                  if (!got) {
                    throw std::runtime_error(std::get<zorvane::test::WsEnd>(message) == zorvane::test::WsEnd::Closed
                                                 ? "the terminal socket closed"
                                                 : "the terminal socket went quiet");
                  }
                  if (got->binary) {
                    *shown = std::exchange(*announced, std::nullopt);
                    return got->data;
                  }
                  nlohmann::json control = nlohmann::json::parse(got->data);
                  if (control["type"] == "sequence") *announced = control["sequence"].get<std::uint64_t>();
                  return {};
                }};
  client.shown = acknowledge;
  return client;
}

// The bare relay's socket: binary messages both ways, nothing to acknowledge.
Client relayed(zorvane::test::WsClient& ws) {
  return {[&ws](const std::string& bytes) { ws.send_binary(bytes); },
          [&ws]() -> std::string {
            auto message = ws.read(30s);
            auto* got = std::get_if<zorvane::test::WsMessage>(&message);
            if (!got) throw std::runtime_error("the relay socket closed or went quiet");
            return got->binary ? got->data : std::string();
          }};
}

Client raw(int fd) {
  return {[fd](const std::string& bytes) { protocol::write_frame(fd, protocol::FrameKind::TerminalBytes, bytes); },
          [fd]() -> std::string {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 30000) <= 0) throw std::runtime_error("the attach stream went quiet");
            std::optional<protocol::Frame> frame = protocol::read_frame(fd);
            if (!frame) throw std::runtime_error("the attach stream ended");
            return frame->kind == protocol::FrameKind::Json ? std::string() : frame->payload;
          }};
}

// Reads until `text` came and consumes the output through it.
void read_until(Client& client, const std::string& text) {
  std::size_t found = 0;
  while ((found = client.unread.find(text)) == std::string::npos) {
    // Only a tail that may still begin the text is kept (100 MB pass through here).
    if (client.unread.size() > 4096) client.unread.erase(0, client.unread.size() - 4096);
    client.unread += client.read();
  }
  client.unread.erase(0, found + text.size());
}

double megabytes_per_second(Client& client, int factor) {
  const auto start = Clock::now();
  client.type(print_command(factor));
  read_until(client, marker(factor));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(kBytes) / 1e6 / seconds;
}

// Types a line into `cat` and reads past its echo and cat's copy: what the client had not read
// yet (the other client's run) is behind it then.
void sync(Client& client, const std::string& token) {
  client.type(token + "\n");
  read_until(client, token + "\r\n" + token + "\r\n");
}

// One keystroke and its echo, in microseconds.
double round_trip(Client& client, int i) {
  const std::string key(1, static_cast<char>('a' + i % 26));
  const auto start = Clock::now();
  client.type(key);
  read_until(client, key);
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  client.shown();
  if (i % 40 == 39) {
    client.type("\n");
    read_until(client, "\n");
    read_until(client, "\n");
    client.shown();
  }
  return micros;
}

// The clients take turns, one keystroke each, so that all see the same load on the machine; each
// one's round trips, sorted.
std::vector<std::vector<double>> round_trips(const std::vector<Client*>& clients, int keys) {
  for (std::size_t c = 0; c < clients.size(); ++c) sync(*clients[c], "sync-" + std::to_string(c));
  std::vector<std::vector<double>> micros(clients.size());
  for (int i = 0; i < keys; ++i) {
    for (std::size_t c = 0; c < clients.size(); ++c) micros[c].push_back(round_trip(*clients[c], i));
  }
  for (std::vector<double>& each : micros) std::sort(each.begin(), each.end());
  return micros;
}

// Context switches of every thread of a process so far: each is a thread put to sleep or woken,
// what a keystroke through the app costs most on a virtual machine.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own count).
long long cpu_nanoseconds(pid_t pid) {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ran = 0;
    if (schedstat >> ran) total += ran;
  }
  return total;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

std::string http(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                 const std::string& body = {}) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::beast::http::request<boost::beast::http::string_body> request(verb, target, 11);
  request.set(boost::beast::http::field::host, "localhost:" + std::to_string(port));
  request.set(boost::beast::http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  boost::beast::http::write(socket, request);
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> response;
  boost::beast::http::read(socket, buffer, response);
  return response.body();
}

}  // namespace

// Starts the bare relay in `home` with the shell the app's terminals get; its port.
std::uint16_t start_relay(zorvane::util::Child& relay) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    pollfd ready{relay.stdout_pipe().get(), POLLIN, 0};
    char chunk[256];
    if (::poll(&ready, 1, 30000) <= 0) throw std::runtime_error("the relay did not start");
    const ssize_t n = ::read(relay.stdout_pipe().get(), chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the relay did not start: " + out);
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return static_cast<std::uint16_t>(std::stoi(out));
}

// The executable measured: ZORVANE_BENCH_EXECUTABLE runs another build (a before-and-after
// comparison), the build's own otherwise.
std::string zorvane_executable() {
  const char* other = std::getenv("ZORVANE_BENCH_EXECUTABLE");
  return other ? other : ZORVANE_BIN_PATH;
}

int main() {
  zorvane::test::TempDir world;
  for (const char* name : {"runtime", "state", "home", "root"})
    std::filesystem::create_directories(world.path() / name);
  const auto paths =
      zorvane::daemon_api::paths::DaemonPaths::from_roots(world.path() / "runtime", world.path() / "state");
  zorvane::util::Command command(zorvane_executable());
  command.arg("app").arg("--no-open").arg("--port").arg("0").arg((world.path() / "root").string());
  command.env("ZORVANE_DAEMON_RUNTIME_DIR", (world.path() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (world.path() / "state").string())
      .env("HOME", (world.path() / "home").string())
      .env_remove("ZORVANE_CONTROL_URL");
  command.set_stdin(zorvane::util::Stdio::null())
      .set_stderr(zorvane::util::Stdio::piped())
      .kill_on_drop(zorvane::util::KillOnDrop::Process);
  zorvane::util::Child app = command.spawn();
  std::string err;
  const std::string announced = "Zorvane app: http://localhost:";
  while (err.find("Root: ") == std::string::npos) {
    pollfd ready{app.stderr_pipe().get(), POLLIN, 0};
    char chunk[4096];
    if (::poll(&ready, 1, 30000) <= 0) throw std::runtime_error("the app did not start: " + err);
    const ssize_t n = ::read(app.stderr_pipe().get(), chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the app did not start: " + err);
    err.append(chunk, static_cast<std::size_t>(n));
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(err.substr(err.find(announced) + announced.size())));
  // One terminal each, so that neither client ever falls behind on output it does not read.
  auto new_terminal = [port] {
    return nlohmann::json::parse(http(port, boost::beast::http::verb::post, "/api/terminals", "{}"))["runtime_id"]
        .get<std::string>();
  };
  const std::string id = new_terminal();
  const std::string raw_id = new_terminal();
  auto ws = zorvane::test::WsClient::connect("127.0.0.1", port, "/api/terminals/" + id + "/stream");
  Client browser = page(*ws);
  zorvane::daemon_api::client::TerminalConnection attached =
      zorvane::daemon_api::client::DaemonClient::connect(paths).attach_terminal({.runtime_id = raw_id});
  Client direct = raw(attached.stream.get());
  zorvane::util::Command relay_command(BARE_RELAY_PATH);
  relay_command.env("HOME", (world.path() / "home").string())
      .set_stdin(zorvane::util::Stdio::null())
      .set_stdout(zorvane::util::Stdio::piped())
      .kill_on_drop(zorvane::util::KillOnDrop::Process);
  zorvane::util::Child relay_process = relay_command.spawn();
  auto relay_ws = zorvane::test::WsClient::connect("127.0.0.1", start_relay(relay_process), "/");
  Client relay = relayed(*relay_ws);
  const bool keys_only = std::getenv("ZORVANE_BENCH_KEYS_ONLY") != nullptr;
  const double raw_rate = keys_only ? 0 : megabytes_per_second(direct, 7);
  const double page_rate = keys_only ? 0 : megabytes_per_second(browser, 8);
  // Typed before the shell reads its terminal, `cat` could be lost; the throughput runs wait longer.
  if (keys_only) std::this_thread::sleep_for(1s);

  for (Client* client : {&direct, &browser, &relay}) {
    client->type("cat\n");
    read_until(*client, "cat\r\n");
  }
  const int keys = keystrokes();
  const long switches_before = context_switches(app.pid());
  const long long cpu_before = cpu_nanoseconds(app.pid());
  const std::vector<std::vector<double>> trips = round_trips({&direct, &browser, &relay}, keys);
  const long app_switches = context_switches(app.pid()) - switches_before;
  const long long app_cpu = cpu_nanoseconds(app.pid()) - cpu_before;
  const std::vector<double>& raw_trips = trips[0];
  const std::vector<double>& page_trips = trips[1];
  const std::vector<double>& relay_trips = trips[2];

  if (!keys_only) {
    std::printf("throughput MB/s: raw attach %.1f, browser socket %.1f (ratio %.2f, goal >= 0.5)\n", raw_rate,
                page_rate, page_rate / raw_rate);
  }
  std::printf("keystroke round trip us: raw median %.0f p99 %.0f; browser median %.0f p99 %.0f\n",
              percentile(raw_trips, 0.5), percentile(raw_trips, 0.99), percentile(page_trips, 0.5),
              percentile(page_trips, 0.99));
  std::printf("app per browser keystroke: %.1f context switches, %.0f us CPU\n",
              static_cast<double>(app_switches) / keys, static_cast<double>(app_cpu) / 1000.0 / keys);
  std::printf("ratios: median %.2f (goal <= 1.5), p99 %.2f (goal <= 2)\n",
              percentile(page_trips, 0.5) / percentile(raw_trips, 0.5),
              percentile(page_trips, 0.99) / percentile(raw_trips, 0.99));
  std::printf(
      "bare relay keystroke round trip us: median %.0f p99 %.0f; browser / relay: median %.2f (goal <= 1.5), "
      "p99 %.2f\n",
      percentile(relay_trips, 0.5), percentile(relay_trips, 0.99),
      percentile(page_trips, 0.5) / percentile(relay_trips, 0.5),
      percentile(page_trips, 0.99) / percentile(relay_trips, 0.99));
  zorvane::util::Command stop(zorvane_executable());
  stop.arg("daemon").arg("stop");
  stop.env("ZORVANE_DAEMON_RUNTIME_DIR", (world.path() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (world.path() / "state").string());
  stop.output_within(10s);
  return 0;
}
