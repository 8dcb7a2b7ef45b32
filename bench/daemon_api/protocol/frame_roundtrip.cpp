// Frame round trips over a socketpair next to raw round trips of the same bytes over the same kind
// of socketpair, so the codec's cost reads off as the ratio of each Frame/N to its Raw/N.
#include "daemon_api/protocol/frame.hpp"
#include "util/fd.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using zorvane::daemon_api::protocol::FrameKind;
using zorvane::daemon_api::protocol::kFrameHeaderSize;
using zorvane::daemon_api::protocol::read_frame;
using zorvane::daemon_api::protocol::write_frame;
using zorvane::util::UniqueFd;

struct SocketPair {
  UniqueFd near;
  UniqueFd far;
};

SocketPair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void read_exact(int fd, std::string& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t count = zorvane::util::read_some(fd, buffer.data() + done, buffer.size() - done);
    if (count == 0) throw std::runtime_error("early end");
    done += count;
  }
}

void BM_FrameRoundTrip(benchmark::State& state) {
  auto [near, far] = socket_pair();
  std::thread echo([fd = far.get()] {
    while (auto frame = read_frame(fd)) {
      write_frame(fd, frame->kind, frame->payload);
    }
  });
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    write_frame(near.get(), FrameKind::TerminalBytes, payload);
    auto back = read_frame(near.get());
    benchmark::DoNotOptimize(back);
  }
  ::shutdown(near.get(), SHUT_WR);
  echo.join();
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(payload.size() + kFrameHeaderSize));
}

// The same bytes (header included) with plain writes and reads of a known size.
void BM_RawRoundTrip(benchmark::State& state) {
  auto [near, far] = socket_pair();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) + kFrameHeaderSize;
  std::thread echo([fd = far.get(), size] {
    std::string buffer(size, '\0');
    try {
      for (;;) {
        read_exact(fd, buffer);
        zorvane::util::write_all(fd, buffer);
      }
    } catch (const std::runtime_error&) {
    }
  });
  const std::string bytes(size, 'x');
  std::string back(size, '\0');
  for (auto _ : state) {
    zorvane::util::write_all(near.get(), bytes);
    read_exact(near.get(), back);
    benchmark::DoNotOptimize(back);
  }
  ::shutdown(near.get(), SHUT_WR);
  echo.join();
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
}

BENCHMARK(BM_FrameRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
