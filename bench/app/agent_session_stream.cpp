// An agent session's events through the worker link and the session WebSocket, each figure against
// a floor measured in the same run:
//   fanout:  100,000 events of 200 B from a worker to 1, 10 and 100 WebSocket clients, against a
//            bare Beast WebSocket server on as many threads sending the same frames to as many
//            clients. Goal: at least 0.5x the floor's events received per second; every client
//            sees every event once, in order, but for those a designed reset skips (a client that
//            fell behind further than the history reaches), which are counted apart.
//   latency: single events, publish to client, against a raw worker-socket client that passes each
//            line over one bare WebSocket hop. Goal: p99 at most 2x the floor's p99 plus the 4 ms
//            batch window.
//   memory:  20 sessions of 50,000 events of 200 B, one idle socket each (its snapshot read). Goal:
//            RSS growth at most 1.5x the events' encoded bytes. The workers run in a child process,
//            so the figure is the app's alone.
//
//   agent_session_stream [fanout|latency|memory]   (none: all three, each in a process of its own)
// ZORVANE_BENCH_EVENTS (fan-out events, 100000) and ZORVANE_BENCH_SAMPLES (latency samples, 1000)
// shorten a trial run; ZORVANE_BENCH_CLIENTS (a client count) runs the fan-out for that count alone,
// for a profile of one case.
//
// The app's side runs in this process as the app runs it: its sessions, the worker link and the
// session socket behind the HTTP server, on the app's four loop threads. Workers are BenchWorker
// (bench/agent_runtime), whose runtime publishes a burst of events on request.

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "app/agent_sessions/socket.hpp"
#include "app/agent_sessions/worker_link.hpp"
#include "async/condition.hpp"
#include "async/runtime.hpp"
#include "async/strand.hpp"
#include "bench_worker.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "test_support/ws_client.hpp"
#include "util/fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace zorvane;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace sessions = app::agent_sessions;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 200;
// The app's event-loop threads (app/serve.cpp).
constexpr std::size_t kLoopThreads = 4;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSeqKey = R"({"seq":)";

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  const long parsed = value ? std::atol(value) : 0;
  return parsed > 0 ? static_cast<std::size_t>(parsed) : fallback;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "agent_session_stream: %s\n", why.c_str());
  std::exit(1);
}

// Polls until `done` holds; gives up (ending the program) after `limit`.
void wait_until(const std::function<bool()>& done, std::chrono::seconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(200us);
  }
}

std::uint64_t number_at(std::string_view text, std::size_t at) {
  std::uint64_t value = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

// The session socket's route; the query is "after=N" or nothing.
async::Task<http::Response> stream_route(sessions::SessionsRef all, http::Exchange& exchange) {
  std::shared_ptr<sessions::AgentSession> session = all->registry.get(std::string(exchange.param("id")));
  const std::string_view query = exchange.query();
  const std::uint64_t after = query.starts_with("after=") ? number_at(query, 6) : 0;
  co_return http::accept_websocket(
      exchange,
      [session, after](std::shared_ptr<http::WebSocket> socket) {
        return sessions::serve_socket(std::move(socket), session, after);
      },
      sessions::kClientMessageLimit);
}

// The app's side: its loop, its agent sessions and an HTTP server with the session socket's route.
class App {
 public:
  explicit App(const fs::path& dir)
      : sessions_(std::make_shared<sessions::AgentSessions>(
            dir, daemon_api::paths::DaemonPaths::from_roots(dir / "runtime", dir / "state"), runtime_.blocking(), [] {},
            nullptr)) {
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto service = std::make_shared<http::Service>();
    service->router.add(http::Method::get, "/api/agent-sessions/{id}/stream",
                        [all = sessions_](http::Exchange& exchange) { return stream_route(all, exchange); });
    asio::co_spawn(runtime_.executor(), http::serve(std::move(acceptor), std::move(service)), asio::detached);
  }

  // A live session of that id with its link to the worker of `agent_dir`.
  std::shared_ptr<sessions::AgentSession> attach(const std::string& id, const fs::path& agent_dir) {
    auto [session, commands] = sessions::AgentSession::new_runtime(id, id, "claude", agent_runtime::wall_ms());
    const fs::path canonical = fs::canonical(agent_dir);
    sessions_->registry.insert_ready(
        id,
        sessions::RegisteredSession{session, sessions::SessionTarget{session->info(), canonical, {}}, std::nullopt});
    sessions::connect_worker(runtime_.executor(), sessions_, session, std::move(commands), canonical);
    return session;
  }

  std::uint16_t port() const { return port_; }
  async::Runtime& runtime() { return runtime_; }

 private:
  async::Runtime runtime_{kLoopThreads, 4};
  sessions::SessionsRef sessions_;
  std::uint16_t port_ = 0;
};

std::string stream_target(const std::string& id) { return "/api/agent-sessions/" + id + "/stream"; }

// Counts the events of the frames one client receives; each must follow the one before, except
// after a snapshot that says "reset": a client that fell behind further than the history reaches
// is sent on from the oldest event kept, by design, and the events it skipped are counted apart.
struct Tally {
  std::uint64_t next = 0;
  std::size_t events = 0;
  std::size_t skipped = 0;
  std::size_t frames = 0;
  std::size_t snapshots = 0;
  bool faulty = false;

  void add(std::string_view frame) {
    ++frames;
    const bool snapshot = frame.starts_with(R"({"type":"snapshot")");
    if (snapshot) ++snapshots;
    bool may_skip = snapshot && frame.find(R"("reset":true)") != std::string_view::npos;
    for (std::size_t at = frame.find(kSeqKey); at != std::string_view::npos; at = frame.find(kSeqKey, at + 1)) {
      const std::uint64_t seq = number_at(frame, at + kSeqKey.size());
      if (may_skip && seq > next) {
        skipped += seq - next;
      } else if (seq != next) {
        faulty = true;
      }
      may_skip = false;
      next = seq + 1;
      ++events;
    }
  }
};

struct FanoutTrial {
  double seconds = 0;
  std::size_t frames = 0;
  std::size_t snapshots = 0;
  // Events the clients skipped through a designed reset, and events they received, all clients.
  std::size_t skipped = 0;
  std::size_t received = 0;
  bool faulty = false;
};

// Each client reads (on a thread of its own) until it has seen `last`; the trial's time runs from
// start() until the last client is done.
FanoutTrial read_all(std::vector<std::unique_ptr<test::WsClient>>& clients, std::uint64_t first, std::uint64_t last,
                     bool skip_snapshot, const std::function<void()>& start, std::vector<std::string>* record) {
  std::vector<Tally> tallies(clients.size());
  std::latch ready(static_cast<std::ptrdiff_t>(clients.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      Tally& tally = tallies[i];
      tally.next = first;
      // The snapshot was taken after the subscription: whatever comes later is new.
      if (skip_snapshot && !std::holds_alternative<test::WsMessage>(clients[i]->read(30s))) tally.faulty = true;
      ready.count_down();
      while (!tally.faulty && tally.next <= last) {
        auto message = clients[i]->read(60s);
        auto* got = std::get_if<test::WsMessage>(&message);
        if (!got) {
          tally.faulty = true;
          break;
        }
        tally.add(got->data);
        if (i == 0 && record) record->push_back(std::move(got->data));
      }
    });
  }
  ready.wait();
  const auto started = Clock::now();
  start();
  for (std::thread& thread : threads) thread.join();
  FanoutTrial trial;
  trial.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (const Tally& tally : tallies) {
    trial.frames = std::max(trial.frames, tally.frames);
    trial.snapshots += tally.snapshots;
    trial.skipped += tally.skipped;
    trial.received += tally.events;
    trial.faulty =
        trial.faulty || tally.faulty || tally.next != last + 1 || tally.events + tally.skipped != last - first + 1;
  }
  return trial;
}

// The floor: a bare Beast WebSocket server, one coroutine on a strand per client, writing the
// recorded frames once every client is connected and the start is given.
struct StartSignal {
  async::Condition condition;
  bool go = false;
};

asio::awaitable<void> bare_serve(tcp::socket socket, std::shared_ptr<const std::vector<std::string>> frames,
                                 std::shared_ptr<StartSignal> start) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [refused] = co_await ws.async_accept(kAsTuple);
  if (refused) co_return;
  co_await start->condition.wait([&start] { return start->go; });
  ws.text(true);
  for (const std::string& frame : *frames) {
    auto [error, written] = co_await ws.async_write(asio::buffer(frame), kAsTuple);
    (void)written;
    if (error) co_return;
  }
  // Open until the client leaves.
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, kAsTuple);
}

asio::awaitable<void> bare_accept(tcp::acceptor acceptor, std::size_t clients,
                                  std::shared_ptr<const std::vector<std::string>> frames,
                                  std::shared_ptr<StartSignal> start) {
  for (std::size_t i = 0; i < clients; ++i) {
    auto strand = async::new_strand(acceptor.get_executor());
    auto [error, socket] = co_await acceptor.async_accept(strand, kAsTuple);
    if (error) co_return;
    asio::co_spawn(strand, bare_serve(std::move(socket), frames, start), asio::detached);
  }
}

std::vector<std::unique_ptr<test::WsClient>> connect_clients(std::uint16_t port, const std::string& target,
                                                             std::size_t count) {
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (std::size_t i = 0; i < count; ++i) clients.push_back(test::WsClient::connect("127.0.0.1", port, target));
  return clients;
}

int fanout_main() {
  const std::size_t events = env_count("ZORVANE_BENCH_EVENTS", 100000);
  bench::BenchDir dir;
  bench::BenchWorker worker(dir.path());
  App app(dir.path());
  auto session = app.attach("bench", worker.spec().agent_dir);
  wait_until([&] { return session->last_sequence() >= 1; }, 30s, "the worker link");
  std::printf("fan-out: %zu events of %zu B payload; rates in events received per second, all clients\n", events,
              kPayload);
  std::printf("%8s %14s %14s %7s %8s %s\n", "clients", "app", "bare beast", "ratio", "frames", "result");
  bool all_good = true;
  std::vector<std::size_t> counts{1, 10, 100};
  if (const std::size_t only = env_count("ZORVANE_BENCH_CLIENTS", 0); only != 0) counts = {only};
  for (const std::size_t count : counts) {
    std::vector<std::string> frames;
    FanoutTrial through_app;
    {
      // Each from where the session is, as a browser that reconnects.
      const std::uint64_t first = session->last_sequence() + 1;
      auto clients = connect_clients(app.port(), stream_target("bench") + "?after=" + std::to_string(first - 1), count);
      through_app = read_all(
          clients, first, first + events - 1, true, [&] { worker.burst(events, kPayload); }, &frames);
      for (auto& client : clients) client->close();
    }
    FanoutTrial bare;
    {
      tcp::acceptor acceptor(app.runtime().executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const std::uint16_t port = acceptor.local_endpoint().port();
      auto start = std::make_shared<StartSignal>();
      std::uint64_t first = 0;
      if (!frames.empty()) {
        const std::string_view head(frames.front());
        first = number_at(head, head.find(kSeqKey) + kSeqKey.size());
      }
      asio::co_spawn(app.runtime().executor(),
                     bare_accept(std::move(acceptor), count,
                                 std::make_shared<const std::vector<std::string>>(std::move(frames)), start),
                     asio::detached);
      auto clients = connect_clients(port, "/", count);
      bare = read_all(
          clients, first, first + events - 1, false, [&] { start->condition.update([&] { start->go = true; }); },
          nullptr);
      for (auto& client : clients) client->close();
    }
    // Events skipped through a reset were not delivered: the rate counts what the clients got.
    const double app_rate = static_cast<double>(through_app.received) / through_app.seconds;
    const double bare_rate = static_cast<double>(bare.received) / bare.seconds;
    const bool good = !through_app.faulty && !bare.faulty && app_rate >= 0.5 * bare_rate;
    all_good = all_good && good;
    std::printf("%8zu %14.0f %14.0f %7.2f %8zu %s%s\n", count, app_rate, bare_rate, app_rate / bare_rate,
                through_app.frames, through_app.faulty ? "LOST OR DOUBLED " : "",
                good ? "ok" : "MISSED (goal ratio >= 0.5)");
    if (through_app.snapshots != 0) {
      std::printf(
          "         (%zu lag snapshots; %zu events skipped by the designed reset of clients that fell behind)\n",
          through_app.snapshots, through_app.skipped);
    }
    std::fflush(stdout);
  }
  return all_good ? 0 : 3;
}

// Publish-to-receipt times of the events of every frame one client reads until `last`.
void time_events(test::WsClient& client, std::uint64_t last, std::vector<double>& latencies,
                 std::atomic<std::uint64_t>& seen, std::atomic<bool>& faulty) {
  while (seen.load() < last) {
    auto message = client.read(30s);
    auto* got = std::get_if<test::WsMessage>(&message);
    if (!got) {
      faulty = true;
      return;
    }
    const double received = agent_runtime::wall_ms();
    const std::string_view frame(got->data);
    for (std::size_t at = frame.find("\"seq\":"); at != std::string_view::npos; at = frame.find("\"seq\":", at + 1)) {
      const std::string_view event = frame.substr(at);
      const std::uint64_t seq = bench::frame_seq(event);
      if (seq == 0) continue;
      if (seq != seen.load() + 1) faulty = true;
      latencies.push_back(received - bench::frame_server_ms(event));
      seen = seq;
    }
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

int latency_main() {
  const std::size_t samples = env_count("ZORVANE_BENCH_SAMPLES", 1000);
  bench::BenchDir dir;
  bench::BenchWorker worker(dir.path());
  App app(dir.path());
  auto session = app.attach("bench", worker.spec().agent_dir);
  wait_until([&] { return session->last_sequence() >= 1; }, 30s, "the worker link");
  auto page = test::WsClient::connect("127.0.0.1", app.port(), stream_target("bench"));
  page->read_json();  // the snapshot, with the idle status (seq 1)

  // The floor: a raw client of the worker socket that passes every event line over one bare
  // WebSocket hop.
  util::UniqueFd raw = bench::connect_to(worker.socket());
  util::write_all(raw.get(), "{\"type\":\"attach\",\"tail\":1}\n");
  asio::io_context hop_io;
  tcp::acceptor hop(hop_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t hop_port = hop.local_endpoint().port();
  std::thread forwarder([&] {
    tcp::socket socket = hop.accept();
    socket.set_option(tcp::no_delay(true));
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    ws.text(true);
    std::string buffer;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t got = ::read(raw.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(buffer.data() + start, end - start);
        if (bench::frame_seq(line) > 0) ws.write(asio::buffer(line));
      }
      buffer.erase(0, start);
    }
    // No closing handshake: the reader has stopped reading by now.
  });
  auto hop_client = test::WsClient::connect("127.0.0.1", hop_port, "/");

  const std::uint64_t last = 1 + samples;
  std::vector<double> through_app;
  std::vector<double> floor;
  std::atomic<std::uint64_t> app_seen{1};
  std::atomic<std::uint64_t> floor_seen{0};
  std::atomic<bool> faulty{false};
  std::thread app_reader([&] { time_events(*page, last, through_app, app_seen, faulty); });
  std::thread floor_reader([&] { time_events(*hop_client, last, floor, floor_seen, faulty); });
  wait_until([&] { return floor_seen.load() >= 1; }, 30s, "the raw client's replay");
  for (std::uint64_t seq = 2; seq <= last && !faulty; ++seq) {
    worker.burst(1, kPayload);
    wait_until([&] { return faulty || (app_seen.load() >= seq && floor_seen.load() >= seq); }, 30s, "an event");
  }
  app_reader.join();
  floor_reader.join();
  ::shutdown(raw.get(), SHUT_RDWR);
  forwarder.join();
  // The replayed idle status is no sample.
  if (!floor.empty()) floor.erase(floor.begin());

  const double app_p99 = percentile(through_app, 0.99);
  const double floor_p99 = percentile(floor, 0.99);
  const double goal = 2 * floor_p99 + static_cast<double>(sessions::kBatchWindow.count());
  std::printf("latency: %zu single events of %zu B payload, publish to client, ms\n", samples, kPayload);
  std::printf("  app session socket: median %.3f p99 %.3f max %.3f\n", percentile(through_app, 0.5), app_p99,
              percentile(through_app, 1));
  std::printf("  raw worker client + bare WebSocket hop: median %.3f p99 %.3f max %.3f\n", percentile(floor, 0.5),
              floor_p99, percentile(floor, 1));
  std::printf("  goal p99 <= 2 x %.3f + %lld = %.3f: %s%s\n", floor_p99,
              static_cast<long long>(sessions::kBatchWindow.count()), goal, app_p99 <= goal ? "ok" : "MISSED",
              faulty ? " (events lost, doubled or late)" : "");
  return app_p99 <= goal && !faulty ? 0 : 3;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A socket that reads its snapshot and then nothing, keeping none of what it read.
class IdleSocket {
 public:
  IdleSocket(std::uint16_t port, const std::string& target) : ws_(io_) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(0);
    ws_.handshake("localhost:" + std::to_string(port), target);
    char chunk[1 << 16];
    do {
      ws_.read_some(asio::buffer(chunk));
    } while (!ws_.is_message_done());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
};

int memory_main() {
  constexpr std::size_t kSessions = 20;
  const std::size_t events = env_count("ZORVANE_BENCH_EVENTS", sessions::kHistoryLimit);
  bench::BenchDir dir;
  auto agent_dir = [&dir](std::size_t i) { return dir.path() / ("s" + std::to_string(i)) / "agent"; };
  auto session_id = [](std::size_t i) { return "session-" + std::to_string(i); };
  // The workers live in a child forked before any thread exists, until the parent closes `hold`.
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) fail("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    std::vector<std::unique_ptr<bench::BenchWorker>> workers;
    for (std::size_t i = 0; i < kSessions; ++i) {
      fs::create_directories(agent_dir(i).parent_path());
      workers.push_back(std::make_unique<bench::BenchWorker>(agent_dir(i).parent_path(), session_id(i)));
    }
    (void)!::write(ready[1], "r", 1);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) fail("the workers did not start");

  std::size_t before = 0;
  std::size_t after = 0;
  std::size_t encoded = 0;
  {
    App app(dir.path());
    before = resident_bytes();
    std::vector<std::shared_ptr<sessions::AgentSession>> live;
    for (std::size_t i = 0; i < kSessions; ++i) live.push_back(app.attach(session_id(i), agent_dir(i)));
    for (const auto& session : live) wait_until([&] { return session->last_sequence() >= 1; }, 30s, "a worker link");
    // With the idle status, each session then holds `events` events.
    for (std::size_t i = 0; i < kSessions; ++i) {
      bench::request_burst(agent_runtime::socket_path(agent_dir(i)), events - 1, kPayload);
    }
    for (const auto& session : live) {
      wait_until([&] { return session->last_sequence() >= events; }, 600s, "the events");
    }
    const std::size_t stored = resident_bytes();
    std::vector<std::unique_ptr<IdleSocket>> sockets;
    for (std::size_t i = 0; i < kSessions; ++i) {
      sockets.push_back(std::make_unique<IdleSocket>(app.port(), stream_target(session_id(i))));
    }
    after = resident_bytes();
    for (const auto& session : live) {
      for (const sessions::EventRef& event : session->snapshot(0).events) encoded += event->json().size();
    }
    ::malloc_trim(0);
    const std::size_t trimmed = resident_bytes();
    const double growth = static_cast<double>(after - before);
    std::printf("memory: %zu sessions of %zu events of %zu B payload, one idle socket each\n", kSessions, events,
                kPayload);
    std::printf(
        "  RSS %.1f MB -> %.1f MB: growth %.1f MB; events' encoded bytes %.1f MB; ratio %.2f (goal <= 1.5): %s\n",
        static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6, growth / 1e6,
        static_cast<double>(encoded) / 1e6, growth / static_cast<double>(encoded),
        growth <= 1.5 * static_cast<double>(encoded) ? "ok" : "MISSED");
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("  (before the sockets: growth %.1f MB; heap in use %.1f MB)\n",
                (static_cast<double>(stored) - static_cast<double>(before)) / 1e6,
                static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6);
    std::printf("  (after malloc_trim: growth %.1f MB, ratio %.2f)\n",
                (static_cast<double>(trimmed) - static_cast<double>(before)) / 1e6,
                (static_cast<double>(trimmed) - static_cast<double>(before)) / static_cast<double>(encoded));
  }
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<double>(after - before) <= 1.5 * static_cast<double>(encoded) ? 0 : 3;
}

// Runs one benchmark in a process of its own, so none inherits another's threads or heap.
int run_apart(const char* self, const char* mode) {
  const pid_t child = ::fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    ::execl("/proc/self/exe", self, mode, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fflush(stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fanout") return fanout_main();
  if (mode == "latency") return latency_main();
  if (mode == "memory") return memory_main();
  if (!mode.empty()) {
    std::fprintf(stderr, "usage: agent_session_stream [fanout|latency|memory]\n");
    return 2;
  }
  int worst = 0;
  for (const char* each : {"fanout", "latency", "memory"}) worst = std::max(worst, run_apart(argv[0], each));
  return worst;
}
