// The agent control proxy's cost, against the daemon socket directly, in one run: `status` on an
// open connection (goal: p50 and p99 at most 1.3 times the direct ones), and a whole client's
// connect, hello and `status` (goal: at most 3 times, since each client costs the proxy a probe
// handshake with the daemon before its own connection). Prints p50, p99 and their ratios.

#include "agent_control/proxy/proxy.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_sandbox.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace protocol = zorvane::daemon_api::protocol;
namespace client = zorvane::daemon_api::client;
using zorvane::util::UniqueFd;
using Clock = std::chrono::steady_clock;

// Rounds per case; `measure` adds a tenth as many unmeasured warm-up rounds (300 here, 30 for the
// client case).
constexpr int kOpenRounds = 3000;
constexpr int kClientRounds = 300;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Times each round on the steady clock in microseconds, sorts them and takes p50 at index size/2
// and p99 at size*99/100: for 3000 rounds that is indices 1500 and 2970, for 300 rounds 150 and
// 297.
Percentiles measure(int rounds, const std::function<void()>& round) {
  for (int i = 0; i < rounds / 10; ++i) round();  // warm-up
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Any reply of another kind throws, so a wrong answer ends the run instead of being timed.
void expect(const protocol::Response& answer, std::string_view kind) {
  if (answer.kind() != kind)
    throw std::runtime_error("expected " + std::string(kind) + ", got " + std::string(answer.kind()));
}

// One request and its one reply on a blocking descriptor; a stream that ends before the reply
// throws.
protocol::Response exchange(int fd, const protocol::Request& request) {
  protocol::write_json(fd, request);
  std::optional<protocol::Response> answer = protocol::read_json<protocol::Response>(fd);
  if (!answer) throw std::runtime_error("connection closed");
  return std::move(*answer);
}

// Connects with a two-second deadline and completes the hello handshake; the daemon socket is
// greeted without a token, the proxy socket with the one from its token file.
UniqueFd welcomed(const std::filesystem::path& socket, const std::optional<std::string>& token) {
  UniqueFd fd = client::connect_unix(socket, Clock::now() + std::chrono::seconds(2));
  protocol::Hello hello = protocol::Hello::current("bench", "0");
  hello.auth_token = token;
  expect(exchange(fd.get(), protocol::Request{"hello", hello}), "welcome");
  return fd;
}

// A `status` request whose reply must be of kind `status`.
void status(int fd) { expect(exchange(fd, protocol::Request{"status", protocol::method::Status{}}), "status"); }

// Each ratio is proxied over direct, so 1.0 means the proxy adds nothing at that percentile.
void report(const char* what, const Percentiles& direct, const Percentiles& proxied, double goal) {
  std::printf(
      "%-28s direct p50 %8.1f us p99 %8.1f us | proxy p50 %8.1f us p99 %8.1f us | ratio p50 %.2f p99 %.2f "
      "(goal <= %.1f)\n",
      what, direct.p50, direct.p99, proxied.p50, proxied.p99, proxied.p50 / direct.p50, proxied.p99 / direct.p99, goal);
}

}  // namespace

int main() {
  zorvane::bench::DaemonSandbox daemon;
  const std::filesystem::path agent = daemon.root() / "agent";
  auto config =
      zorvane::agent_control::proxy::AgentControlConfig::for_agent_dir(daemon.paths(), agent, agent / "workspace");
  config.cli_executable = ZORVANE_BIN_PATH;
  zorvane::agent_control::proxy::AgentControlProxy proxy =
      zorvane::agent_control::proxy::start_agent_control_proxy(config);
  // Read once and reused for every proxied hello.
  std::string token = zorvane::util::read_file(config.token_file);
  // Drops the file's last character so the token is sent without it.
  token.pop_back();
  const std::filesystem::path daemon_socket = daemon.paths().socket();

  // Both connections stay open for all open-connection rounds, so those rounds time only the
  // `status` exchange.
  UniqueFd direct = welcomed(daemon_socket, std::nullopt);
  UniqueFd proxied = welcomed(proxy.socket_file(), token);
  const Percentiles open_direct = measure(kOpenRounds, [&] { status(direct.get()); });
  const Percentiles open_proxied = measure(kOpenRounds, [&] { status(proxied.get()); });
  report("status on an open connection", open_direct, open_proxied, 1.3);

  // Each round opens a fresh connection; the temporary descriptor from `welcomed` closes at the
  // end of the full expression, after `status` returns.
  const Percentiles client_direct =
      measure(kClientRounds, [&] { status(welcomed(daemon_socket, std::nullopt).get()); });
  const Percentiles client_proxied =
      measure(kClientRounds, [&] { status(welcomed(proxy.socket_file(), token).get()); });
  report("connect, hello and status", client_direct, client_proxied, 3.0);
  return 0;
}
