/*
 * Runs the agent worker inside the benchmark process, with a "bench" provider whose runtime
 * answers each "burst N SIZE" message by publishing N events. The constructor spawns `run_agent`
 * on a private async runtime and polls until the worker's metadata file exists, so the socket can
 * be used as soon as it returns. Clients speak newline-terminated JSON over fresh Unix
 * connections: `request_burst` sends a send_message and the destructor a shutdown, then waits up
 * to ten seconds for the coroutine. `frame_seq` and `frame_server_ms` read numbers straight from
 * frame text for the readers.
 */
#include "bench_worker.hpp"

#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/run_agent.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace zorvane::bench {

namespace {

using agent_runtime::EventPublisher;
namespace worker = agent_runtime::worker;

// Every artifact lookup fails with the same message.
class NoArtifacts : public worker::ArtifactResolver {
 public:
  std::variant<worker::ResolvedArtifact, std::string> resolve(const std::string&) override {
    return std::string("live artifact not found");
  }
};

// Publishes one idle status before the first command, then serves commands until the queue yields
// nothing or a Shutdown; commands other than SendMessage are skipped. Text that does not match
// "burst %zu %zu" leaves count at 0 and publishes nothing; "burst 3 200" publishes three events
// with n 0 to 2, each with 200 'x' characters.
async::Task<void> run_bursts(EventPublisher publisher, worker::CommandQueue::Receiver commands) {
  publisher.publish("session.status", {{"status", "idle"}});
  while (auto command = co_await commands.recv()) {
    if (std::holds_alternative<agent_runtime::command::Shutdown>(*command)) co_return;
    const auto* message = std::get_if<agent_runtime::command::SendMessage>(&*command);
    if (!message) continue;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::sscanf(message->text.c_str(), "burst %zu %zu", &count, &bytes);
    const std::string filler(bytes, 'x');
    for (std::size_t i = 0; i < count; ++i) publisher.publish("bench.event", {{"n", i}, {"text", filler}});
  }
}

// Built once and shared by every BenchWorker; the factory ignores the spec and the executor.
const worker::ProviderRuntimes& bench_runtimes() {
  static const worker::ProviderRuntimes runtimes{
      {"bench", [](const agent_runtime::AgentRuntimeSpec&, EventPublisher publisher,
                   worker::CommandQueue::Receiver commands, boost::asio::any_io_executor) {
         return worker::StartedRuntime{run_bursts(std::move(publisher), std::move(commands)),
                                       std::make_shared<NoArtifacts>()};
       }}};
  return runtimes;
}

// One connection per line, closed when `fd` leaves scope.
void send_line(const std::filesystem::path& socket, const std::string& line) {
  util::UniqueFd fd = connect_to(socket);
  util::write_all(fd.get(), line + "\n");
}

}  // namespace

BenchWorker::BenchWorker(const std::filesystem::path& root, std::string session_id) {
  spec_.session_id = std::move(session_id);
  spec_.provider = "bench";
  spec_.agent_dir = root / "agent";
  spec_.workspace_dir = root;
  spec_.runtime_dir = root / "agent" / "runtime";
  spec_.manifest_file = root / "agent" / "manifest.json";
  spec_.provider_home_dir = root / "agent" / "home";
  const auto started = std::chrono::steady_clock::now();
  // At least two threads, even when hardware_concurrency reports 0 or 1.
  runtime_ = std::make_unique<async::Runtime>(std::max(2u, std::thread::hardware_concurrency()), 8);
  done_ = boost::asio::co_spawn(runtime_->executor(), worker::run_agent(spec_, bench_runtimes(), runtime_->blocking()),
                                boost::asio::use_future);
  const auto metadata = spec_.runtime_dir / agent_runtime::kWorkerMetadataFile;
  // Polls every 200 µs. If `run_agent` finishes first, `get` rethrows any exception it ended with;
  // a normal return is reported and exits the program.
  while (!std::filesystem::exists(metadata)) {
    if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      done_.get();
      std::fprintf(stderr, "bench worker ended during start-up\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Includes building the async runtime, not only the worker's own set-up.
  startup_ = std::chrono::steady_clock::now() - started;
}

BenchWorker::~BenchWorker() {
  send_line(socket(), R"({"type":"shutdown"})");
  // The wait's result is not checked; destruction goes on after ten seconds either way.
  done_.wait_for(std::chrono::seconds(10));
}

std::filesystem::path BenchWorker::socket() const { return agent_runtime::socket_path(spec_.agent_dir); }

void BenchWorker::burst(std::size_t count, std::size_t payload_bytes) { request_burst(socket(), count, payload_bytes); }

// Produces text such as "burst 20000 4096", the form `run_bursts` scans.
void request_burst(const std::filesystem::path& socket, std::size_t count, std::size_t payload_bytes) {
  send_line(socket, R"({"type":"send_message","message_id":"m","text":"burst )" + std::to_string(count) + " " +
                        std::to_string(payload_bytes) + "\"}");
}

util::UniqueFd connect_to(const std::filesystem::path& socket) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is cut to fit sun_path with one byte spare; the zero-initialised address keeps it
  // terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

BenchDir::BenchDir() {
  char pattern[] = "/tmp/zbench-XXXXXX";
  // mkdtemp fills the X's in `pattern` in place; failure exits with status 1 without a message.
  if (!::mkdtemp(pattern)) std::exit(1);
  path_ = pattern;
}

BenchDir::~BenchDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

double frame_server_ms(std::string_view frame) {
  const std::size_t at = frame.find("\"server_ms\":");
  if (at == std::string_view::npos) return 0;
  double value = 0;
  // 12 is the length of the `"server_ms":` key, so parsing starts right after it. A missing key or
  // unparsable number gives 0.
  const char* start = frame.data() + at + 12;
  std::from_chars(start, frame.data() + frame.size(), value);
  return value;
}

std::uint64_t frame_seq(std::string_view frame) {
  const std::size_t at = frame.find("\"seq\":");
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  // 6 skips the `"seq":` key; the first occurrence in the frame is used, and 0 comes back when it
  // is absent.
  std::from_chars(frame.data() + at + 6, frame.data() + frame.size(), value);
  return value;
}

}  // namespace zorvane::bench
