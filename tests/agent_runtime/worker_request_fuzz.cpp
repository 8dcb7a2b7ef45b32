// A session worker's socket as a client meets it: the input is what the client sends (a line feed
// added at its end), served by the worker's connection handler over a real socket pair. The
// connection ends without a crash; every line the worker writes reads as one of its frames (an
// artifact's header line then the artifact's bytes); every command that reached the runtime, written
// again, reads back as the same command.

#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/serve_client.hpp"
#include "json/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace json = zorvane::json;
using namespace zorvane::agent_runtime;

constexpr std::string_view kArtifact = "artifact bytes\n{\"type\":\"ready\"}";

// "a1" is an artifact of the session; every other id is not.
class Artifacts : public worker::ArtifactResolver {
 public:
  std::variant<worker::ResolvedArtifact, std::string> resolve(const std::string& id) override {
    if (id == "a1") return worker::ResolvedArtifact{"text/plain", std::string(kArtifact)};
    return std::string("unknown artifact");
  }
};

void check_output(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    if (end == std::string_view::npos) std::abort();
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    try {
      json::decode<WorkerFrame>(line);
      continue;
    } catch (const json::DecodeError&) {
    }
    const WorkerArtifactHeader header = json::decode<WorkerArtifactHeader>(line);
    if (header.byte_size != kArtifact.size() || output != kArtifact) std::abort();
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string sent(reinterpret_cast<const char*>(data), size);
  sent += '\n';
  // Commands beyond the queue's room wait for a runtime, which this program does not run.
  if (std::count(sent.begin(), sent.end(), '\n') >= static_cast<std::ptrdiff_t>(worker::kCommandQueueCapacity)) {
    return 0;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int client = fds[0];

  asio::io_context io;
  worker::CommandQueue commands(worker::kCommandQueueCapacity);
  worker::CommandQueue::Receiver taken = commands.receiver();
  EventBroadcast broadcast(16);
  // No live events: an attached client gets the (missing) log, then the end.
  broadcast.close();
  worker::ClientContext context{broadcast,        commands, "/nonexistent/live-events.jsonl",
                                "session-1",      "claude", std::make_shared<Artifacts>(),
                                io.get_executor()};
  zorvane::async::ActiveCount::Entry entry(context.connections);
  asio::local::stream_protocol::socket stream(io, asio::local::stream_protocol(), fds[1]);
  asio::co_spawn(asio::make_strand(io), worker::serve_client(std::move(stream), context, std::move(entry)),
                 asio::detached);

  // The client writes from a thread of its own, so a line longer than the socket holds goes too.
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size();) {
      const ssize_t n = ::send(client, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  });
  io.run();
  writer.join();
  reader.join();
  ::close(client);

  check_output(output);
  while (std::optional<RuntimeCommand> command = taken.try_recv()) {
    const std::string written = json::to_compact(*command);
    if (!(json::decode<RuntimeCommand>(written) == *command)) std::abort();
  }
  return 0;
}
