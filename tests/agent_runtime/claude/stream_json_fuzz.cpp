// Claude's stream-JSON output as the session loop maps it: each line of the input that is UTF-8
// and JSON (as the pipe reader hands them on) is mapped to runtime events, with a stand-in Claude
// that swallows what the session writes back. Nothing crashes; every event is logged as a line that
// reads back as the same event, and a session error is always followed by the "error" status.

#include "agent_runtime/claude/output.hpp"
#include "agent_runtime/claude/process.hpp"
#include "agent_runtime/claude/session.hpp"
#include "agent_runtime/event_log.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = zorvane::json;
using namespace zorvane::agent_runtime;
using namespace zorvane::agent_runtime::claude;

struct Harness {
  asio::io_context io;
  fs::path dir;
  std::optional<Session> session;
};

Harness& harness() {
  static Harness* const h = [] {
    auto* made = new Harness;
    std::string dir = (fs::temp_directory_path() / "zorvane-stream-json-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    made->dir = dir;
    // Claude's place: a process that reads and drops whatever the session writes to it.
    const zorvane::vocabulary::ProviderCommand swallow{"/bin/sh", {"-c", "exec cat >/dev/null"}, {}, dir};
    const EventPublisher unused = event_channel().first;
    made->session.emplace(Session{unused, AgentRuntimeSpec{}, nullptr, made->io.get_executor(), RuntimeState{},
                                  attach_process(made->io.get_executor(), start_child(swallow, {}), unused)});
    return made;
  }();
  return *h;
}

// Runs `task` on the harness's loop to its end; the loop has other work that never ends.
template <class T>
T run(Harness& h, zorvane::async::Task<T> task) {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(h.io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
    done = true;
  });
  while (!done) h.io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

zorvane::async::Task<bool> map_lines(Session& session, std::vector<Json> lines) {
  for (Json& line : lines) co_await handle_output(session, std::move(line));
  co_return true;
}

zorvane::async::Task<bool> persisted(EventPersister& persister) {
  co_await persister.ended();
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Json> lines;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (!zorvane::utf8::is_valid(line)) continue;
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  if (lines.empty()) return 0;

  Harness& h = harness();
  Session& session = *h.session;
  const fs::path log = h.dir / "live-events.jsonl";
  fs::remove(log);
  std::optional<EventPersister> persister;
  {
    auto channel = event_channel();
    persister.emplace(log, channel.second, EventBroadcast(1024), 1, h.io.get_executor(), h.io.get_executor());
    session.publisher = channel.first;
  }
  session.state = RuntimeState{};
  run(h, map_lines(session, std::move(lines)));
  session.publisher = event_channel().first;
  persister->finish();
  run(h, persisted(*persister));
  if (persister->state().failure) std::abort();
  persister.reset();

  std::ifstream in(log, std::ios::binary);
  std::string line;
  bool error_seen = false;
  while (std::getline(in, line)) {
    const WorkerEvent event = json::decode<WorkerEvent>(line);
    if (json::to_compact(event) != line) std::abort();
    const nlohmann::json payload = nlohmann::json::parse(event.payload.text);
    if (error_seen && (event.type != "session.status" || payload.value("status", "") != "error")) std::abort();
    error_seen = event.type == "session.error";
  }
  if (error_seen) std::abort();
  return 0;
}
