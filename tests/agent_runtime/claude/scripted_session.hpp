#pragma once

// The Claude runtime driven against a scripted child (data/scripted_claude.py) over real pipes,
// with a real event publisher, persister and command queue. Each process the runtime starts (the
// first, then each rewind's replacement) plays the next scenario: a list of steps such as
// ["answer", "success"] (answer the next control request), ["read"], ["out", line], ["err", text],
// ["user", uuid, count] (read user lines, record them as one transcript entry), ["assistant",
// uuid], ["manifest", value] (rewrite the agent manifest), ["sleep", s], ["close_stdin"],
// ["close_stdout"], ["exit", code].

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"
#include "async/runtime.hpp"
#include "test_support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::agent_runtime::claude::test {

using Json = nlohmann::json;

// An event as the session published it, without its stamp.
struct Seen {
  std::string type;
  Json payload;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& seen);

// The step that answers the initialize request with success.
Json answer_initialize();

// The provider session id in the manifest, and after "--session-id" unless a test says otherwise.
inline constexpr const char* kSessionId = "11111111-1111-4111-8111-111111111111";

class ScriptedSession {
 public:
  // `scenarios`: a list of scenarios, one per process start. `args` follow the driver's folder on
  // the command line (the session identity pair).
  explicit ScriptedSession(Json scenarios, std::vector<std::string> args = {"--session-id", kSessionId});
  ~ScriptedSession();

  // Starts the runtime through its entry; throws what it throws.
  void start();
  void send(RuntimeCommand command);
  void send_message(const std::string& text, const std::string& message_id);

  std::vector<Seen> events() const;
  // Waits until an event equal to `seen` has been published. The bounds leave room for a machine
  // busy with other tests besides the session's own bounded waits (5 s each).
  bool wait_for(const Seen& seen, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool wait_for_type(const std::string& type) const;
  // Waits for the session task to end and its events to be logged.
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The events from the first one equal to `from` on.
  std::vector<Seen> events_from(const Seen& from) const;

  // The lines the n-th process read, and the argv and environment it started with.
  std::vector<Json> received(int start = 0) const;
  Json started(int start = 0) const;
  int starts() const;
  // The transcript files under the provider home's projects folder.
  std::vector<std::string> transcripts() const;
  std::string manifest_session_id() const;

  zorvane::test::TempDir dir;
  AgentRuntimeSpec spec;

 private:
  std::unique_ptr<async::Runtime> runtime_;
  worker::CommandQueue commands_;
  std::shared_ptr<EventPersister> persister_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// A status event.
Seen status(const std::string& status, const std::string& detail);

}  // namespace zorvane::agent_runtime::claude::test
