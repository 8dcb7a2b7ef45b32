// The file watcher worker's lines as the supervisor reads them. A line it accepts, written again,
// reads back as the same message and writes the same text; a refusal is a text, and nothing else
// escapes. An events line, wherever its paths point, is published by a file service on a real root
// as at most one batch that takes the next revision and names workspace-relative paths only
// (nothing absolute, no "." or "..", no NUL): what a browser is told never names a place outside.

#include "app/workspace/paths.hpp"
#include "app/workspace/service.hpp"
#include "app/workspace/supervisor.hpp"
#include "json/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace workspace = zorvane::app::workspace;
namespace json = zorvane::json;

// A root with a folder, a file and an excluded folder, made once per process; its path is also
// the one the dictionary's paths begin with.
const std::filesystem::path& root() {
  static const std::filesystem::path made = [] {
    const std::filesystem::path path = "/tmp/zorvane-fuzz-root";
    std::filesystem::create_directories(path / "a" / "node_modules");
    std::ofstream(path / "a" / "b") << "b";
    return path;
  }();
  return made;
}

bool workspace_relative(const std::string& path) {
  try {
    return !path.empty() && workspace::normalize_relative(path) == path;
  } catch (const std::exception&) {
    return false;
  }
}

void check_published(std::vector<workspace::WatcherEvent> events) {
  workspace::FileService service(root());
  workspace::BatchReceiver batches = service.subscribe();
  const std::uint64_t before = service.revision();
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, service.publish_watcher_events(std::move(events)),
                 [&](std::exception_ptr error, std::uint64_t) { failure = error; });
  io.run();
  if (failure) std::abort();
  std::size_t published = 0;
  while (auto received = batches.try_recv()) {
    using Status = zorvane::async::Broadcast<workspace::ChangeBatch>::Received::Status;
    if (received->status != Status::Value) std::abort();
    const workspace::ChangeBatch& batch = received->value;
    if (batch.reset || batch.changes.empty() || batch.revision != before + 1) std::abort();
    for (const workspace::FileChange& change : batch.changes) {
      if (!workspace_relative(change.path)) std::abort();
      if (change.entry && change.entry->path != change.path) std::abort();
    }
    ++published;
  }
  if (published > 1 || service.revision() != before + published) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::variant<workspace::WorkerMessage, std::string> read = workspace::read_worker_line(line);
  if (const auto* refusal = std::get_if<std::string>(&read)) {
    if (refusal->empty()) std::abort();
    return 0;
  }
  const workspace::WorkerMessage& message = std::get<workspace::WorkerMessage>(read);
  const std::string written = json::to_compact(message);
  std::variant<workspace::WorkerMessage, std::string> again = workspace::read_worker_line(written);
  const auto* reread = std::get_if<workspace::WorkerMessage>(&again);
  if (reread == nullptr || !(*reread == message) || json::to_compact(*reread) != written) std::abort();
  if (const auto* events = std::get_if<workspace::worker_message::Events>(&message)) check_published(events->events);
  return 0;
}
