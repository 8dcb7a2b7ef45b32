// Requests per second of `status` on one welcomed connection to the real daemon, against a bare
// Unix-socket ping-pong whose peer answers every request frame at once with the daemon's own
// answer. Both sides go through the project's frame codec and the client loop is the same code,
// so the difference is the daemon's work. Prints both rates and their ratio at the end.

#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_sandbox.hpp"
#include "util/fd.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace protocol = zorvane::daemon_api::protocol;
namespace client = zorvane::daemon_api::client;
using zorvane::util::UniqueFd;
using Clock = std::chrono::steady_clock;

zorvane::bench::DaemonSandbox* g_daemon = nullptr;
// The daemon's encoded answer to `status`, which the ping-pong peer sends back.
std::string g_status_answer;
double g_daemon_rate = 0;
double g_pingpong_rate = 0;

const protocol::Request& status_request() {
  static const protocol::Request request{"bench-status", protocol::method::Status{}};
  return request;
}

// One exchange as a client makes it: the request encoded, the answer read and decoded.
void status_round(int fd) {
  protocol::write_json(fd, status_request());
  const std::optional<protocol::Response> answer = protocol::read_json<protocol::Response>(fd);
  if (!answer || answer->kind() != "status") throw std::runtime_error("no status answer");
  benchmark::DoNotOptimize(answer->request_id.data());
}

UniqueFd welcomed_connection() {
  UniqueFd fd = client::connect_unix(g_daemon->paths().socket(), Clock::now() + std::chrono::seconds(2));
  protocol::write_json(fd.get(), protocol::Request{"bench-hello", protocol::Hello::current("bench", "0")});
  const std::optional<protocol::Response> welcome = protocol::read_json<protocol::Response>(fd.get());
  if (!welcome || welcome->kind() != "welcome") throw std::runtime_error("the daemon did not welcome us");
  return fd;
}

// The loop shared by both benchmarks; gives requests per second.
double run_rounds(benchmark::State& state, int fd) {
  const auto start = Clock::now();
  for (auto _ : state) {
    status_round(fd);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  return elapsed.count() > 0 ? static_cast<double>(state.iterations()) / elapsed.count() : 0;
}

void BM_DaemonStatus(benchmark::State& state) {
  UniqueFd fd = welcomed_connection();
  g_daemon_rate = run_rounds(state, fd.get());
}

// The peer reads each frame whole and writes the canned answer; it ends when the client closes.
void BM_SocketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  UniqueFd near(fds[0]);
  UniqueFd far(fds[1]);
  std::thread peer([fd = far.get()] {
    try {
      while (protocol::read_frame(fd)) protocol::write_frame(fd, protocol::FrameKind::Json, g_status_answer);
    } catch (const protocol::ProtocolError&) {
    }
  });
  g_pingpong_rate = run_rounds(state, near.get());
  near.reset();
  peer.join();
}

BENCHMARK(BM_DaemonStatus)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvane::bench::DaemonSandbox daemon;
  g_daemon = &daemon;
  {
    UniqueFd fd = welcomed_connection();
    protocol::write_json(fd.get(), status_request());
    std::optional<protocol::Frame> answer = protocol::read_frame(fd.get());
    if (!answer) throw std::runtime_error("the daemon closed the connection");
    g_status_answer = std::move(answer->payload);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_daemon_rate > 0 && g_pingpong_rate > 0) {
    std::printf("status answer: %zu bytes\n", g_status_answer.size());
    std::printf("daemon status:      %10.0f requests/s\n", g_daemon_rate);
    std::printf("socket ping-pong:   %10.0f requests/s\n", g_pingpong_rate);
    std::printf("daemon / ping-pong: %10.3f\n", g_daemon_rate / g_pingpong_rate);
  }
  g_daemon = nullptr;
  return 0;
}
