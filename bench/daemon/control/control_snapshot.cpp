// The control link's periodic report on a busy machine: 100 runtimes and 1,000 catalogued runs,
// 100 of them active (each active run's run.json is read for every report). One report is
// control_snapshot, encoding and one WebSocket send over loopback; the baseline encodes the same
// DaemonSnapshot alone. Goal: a report within 2x the baseline.

#include "daemon/server/control_snapshot.hpp"

#include "control_plane/messages.hpp"
#include "daemon/run_service/run_service.hpp"
#include "daemon/server/state.hpp"
#include "run/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace zorvane;

// The first kActive of the kRuns runs are registered as active, so 100 of the 1,000 are active.
constexpr int kRuntimes = 100;
constexpr int kRuns = 1000;
constexpr int kActive = 100;

// A daemon state over a real run service and SQLite catalogue in a temporary folder, and a
// loopback WebSocket whose far end reads and drops every message.
class Machine {
 public:
  // The order matters: the io_ loop thread starts first, since run() waits on io_ and would block
  // forever without it; then run.json files are written, the service opened, its first monitor
  // pass awaited, active runs registered, runtimes allocated, the state built and finally the link
  // opened.
  Machine() : root_(make_root()), paths_(daemon_api::paths::DaemonPaths::from_roots(root_ / "run", root_ / "state")) {
    // io_ stays in run() even when idle because work_, declared before loop_, already holds it.
    loop_ = std::thread([this] { io_.run(); });
    const fs::path runs = root_ / "runs";
    for (int i = 0; i < kRuns; ++i) {
      run::ZorvaneRun record;
      record.id = "run-" + std::to_string(i);
      record.name = "nightly " + std::to_string(i);
      // Group names cycle over ten values, group-0 to group-9.
      record.group = "group-" + std::to_string(i % 10);
      record.started_at = "2026-01-01T00:00:00Z";
      run::RunAgent agent;
      agent.id = "agent-1";
      agent.name = "builder";
      agent.status = "running";
      record.agents = {agent};
      run::write(runs / record.id / "run.json", record);
    }
    run_catalog::MonitorOptions options;
    // The monitor calls this after each pass; the count is guarded by mutex_ and wakes the wait
    // below.
    options.after_pass = [this] {
      std::lock_guard lock(mutex_);
      ++passes_;
      changed_.notify_all();
    };
    service_ = daemon::run_service::RunService::open(paths_, runs, pool_.get_executor(), std::move(options));
    {
      std::unique_lock lock(mutex_);
      // Blocks until the catalogue has finished at least one pass over the run folders, before any
      // run is registered.
      changed_.wait(lock, [this] { return passes_ > 0; });
    }
    for (int i = 0; i < kActive; ++i) {
      daemon_api::protocol::RegisterRunRequest request;
      request.id = "run-" + std::to_string(i);
      request.run_file = (runs / request.id / "run.json").string();
      // Each active run targets this benchmark's own process id.
      request.target = daemon_api::protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0};
      // Registrations go one at a time, each waited for before the next.
      run(service_->register_run(request));
    }
    daemon::server::RuntimeTable::Contents contents;
    for (int i = 0; i < kRuntimes; ++i) {
      contents.catalog.allocate(i % 2 ? vocabulary::RuntimeKind::Agent : vocabulary::RuntimeKind::Terminal,
                                "Terminal " + std::to_string(i), "/home/dev/project");
    }
    state_ = std::make_shared<daemon::server::DaemonState>(paths_, "daemon-bench", service_,
                                                           daemon::terminal::TerminalEventSender{},
                                                           pool_.get_executor(), std::move(contents));
    open_link();
  }

  // Resetting client_ closes the socket, which makes the reader's read fail and end its loop, so
  // the join returns. The state goes before the service, then work_ is released and the loop, the
  // pool and the folder go last, once nothing uses them.
  ~Machine() {
    client_.reset();
    reader_.join();
    state_.reset();
    service_.reset();
    work_.reset();
    io_.stop();
    loop_.join();
    pool_.join();
    fs::remove_all(root_);
  }

  // Blocks the caller until control_snapshot completes on the io_ thread.
  control_plane::DaemonSnapshot snapshot() { return run(daemon::server::control_snapshot(state_, "conn-bench")); }
  // A synchronous write on link_io_, which never runs; it returns once the whole message is
  // written.
  void send(const std::string& text) { client_->write(asio::buffer(text)); }
  // Takes a full snapshot just to count its runs.
  std::size_t runs_reported() { return snapshot().runs.size(); }

 private:
  // mkdtemp fills in the XXXXXX; failure aborts, since the constructor has no way to skip the
  // benchmark.
  static fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "zorvane-control-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }

  template <class T>
  T run(async::Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void open_link() {
    // Port 0 lets the system pick a free port; the acceptor is listening before the reader thread
    // starts, so the connect below cannot come too early.
    tcp::acceptor acceptor(link_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    reader_ = std::thread([this, acceptor = std::move(acceptor)]() mutable {
      websocket::stream<tcp::socket> server(acceptor.accept());
      // Lets the far end take messages up to 16 MiB.
      server.read_message_max(16 * 1024 * 1024);
      server.accept();
      beast::flat_buffer buffer;
      beast::error_code ec;
      // Reads until the client closes the link, which sets ec.
      while (!ec) {
        server.read(buffer, ec);
        buffer.clear();
      }
    });
    client_.emplace(link_io_);
    client_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client_->handshake("127.0.0.1", "/v1/instances/conn-bench/connect");
    // Every message is sent as a text frame.
    client_->text(true);
  }

  fs::path root_;
  daemon_api::paths::DaemonPaths paths_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread loop_;
  // Four worker threads shared by the run service and the daemon state.
  asio::thread_pool pool_{4};
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
  std::shared_ptr<daemon::run_service::RunService> service_;
  daemon::server::SharedState state_;
  asio::io_context link_io_;
  std::optional<websocket::stream<tcp::socket>> client_;
  std::thread reader_;
};

// One Machine, built on first use and shared by both benchmarks; its set-up runs before any timed
// loop.
Machine& machine() {
  static Machine instance;
  return instance;
}

void BM_SnapshotAndSend(benchmark::State& state) {
  Machine& m = machine();
  // A count other than 1,000 means the catalogue missed runs, and the benchmark is skipped.
  if (m.runs_reported() != kRuns) state.SkipWithError("the catalogue did not index every run");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // One report: a fresh snapshot (reading each active run's run.json), its encoding and one
    // send.
    const std::string text = control_plane::encode_daemon_message(control_plane::DaemonMessage(m.snapshot()));
    m.send(text);
    bytes = text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotAndSend)->Unit(benchmark::kMillisecond);

void BM_EncodeTheSameSnapshot(benchmark::State& state) {
  // Snapshotted once, so only encoding is timed; this is the baseline the report is compared
  // against.
  const control_plane::DaemonMessage message(machine().snapshot());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = control_plane::encode_daemon_message(message);
    benchmark::DoNotOptimize(text.data());
    bytes = text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeTheSameSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
