/*
 * Builds the test's provider runtime from the spec's command words. start parses those words into
 * a Script, fails at once if start-fail was given, and hands back the run coroutine together with
 * a resolver for the artifacts the words declared. run then plays out the script in a fixed order:
 * an optional start-up detail, an optional early exit or failure, the pause before ready, the
 * optional child process, the idle status and the scripted events, and then either an exit after
 * ready or the command loop. scripted_runtimes registers start under the provider name "claude".
 */
#include "json/codec.hpp"
#include "scripted_runtime.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>

namespace zorvane::agent_runtime::test {

namespace {

namespace asio = boost::asio;

// ready_after_ms holds 0 by default, meaning ready at once; an empty value means the runtime never
// reports ready.
struct Script {
  std::optional<int> ready_after_ms = 0;
  std::optional<std::string> detail;
  bool exit_before_ready = false;
  std::optional<std::string> fail_before_ready;
  std::optional<std::string> start_fail;
  int events = 0;
  bool exit_after_ready = false;
  std::optional<std::string> fail_after_ready;
  std::map<std::string, worker::ResolvedArtifact> artifacts;
  bool ignore_shutdown = false;
  bool child = false;
};

// Each word is split at its first '='; a word without one gets an empty value. Unknown keys are
// ignored, and a later word overrides an earlier one with the same key.
Script read_script(const std::vector<std::string>& words) {
  Script script;
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (key == "ready-after") script.ready_after_ms = std::stoi(value);
    if (key == "never-ready") script.ready_after_ms.reset();
    if (key == "detail") script.detail = value;
    if (key == "exit-before-ready") script.exit_before_ready = true;
    if (key == "fail-before-ready") script.fail_before_ready = value;
    if (key == "start-fail") script.start_fail = value;
    if (key == "events") script.events = std::stoi(value);
    if (key == "exit-after-ready") script.exit_after_ready = true;
    if (key == "fail-after-ready") script.fail_after_ready = value;
    if (key == "ignore-shutdown") script.ignore_shutdown = true;
    if (key == "child") script.child = true;
    // ID:TYPE:BYTES is split at the first two colons, so a1:image/png:abc maps a1 to type
    // image/png with the bytes abc, and any later colons stay in the bytes.
    if (key == "artifact") {
      const std::size_t first = value.find(':');
      const std::size_t second = value.find(':', first + 1);
      script.artifacts[value.substr(0, first)] =
          worker::ResolvedArtifact{value.substr(first + 1, second - first - 1), value.substr(second + 1)};
    }
  }
  return script;
}

class ScriptedResolver : public worker::ArtifactResolver {
 public:
  explicit ScriptedResolver(std::map<std::string, worker::ResolvedArtifact> artifacts)
      : artifacts_(std::move(artifacts)) {}
  // An id that was not declared gets the fixed not-found text instead of an artifact.
  std::variant<worker::ResolvedArtifact, std::string> resolve(const std::string& id) override {
    const auto found = artifacts_.find(id);
    if (found == artifacts_.end()) return std::string("live artifact not found");
    return found->second;
  }

 private:
  const std::map<std::string, worker::ResolvedArtifact> artifacts_;
};

// Waits on a timer bound to the coroutine's own executor, so the pause does not block other work
// on that executor.
async::Task<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

async::Task<void> run(Script script, EventPublisher publisher, worker::CommandQueue::Receiver commands) {
  if (script.detail) publisher.publish("session.status", {{"status", "starting"}, {"detail", *script.detail}});
  // A clean end before ready, which the worker then reports as an exit during startup.
  if (script.exit_before_ready) co_return;
  if (script.fail_before_ready) throw util::Error(*script.fail_before_ready);
  // never-ready waits 24 hours, far longer than any launch's readiness limit.
  co_await pause(script.ready_after_ms ? std::chrono::milliseconds(*script.ready_after_ms) : std::chrono::hours(24));
  if (script.child) {
    // A provider's process: in the worker's group, and left to run when the worker ends.
    util::Child child = util::Command("sleep").arg("600").spawn();
    // Detached, so the sleep process keeps running after the worker ends.
    child.detach();
    publisher.publish("scripted.child", {{"pid", child.pid()}});
  }
  publisher.publish("session.status", {{"status", "idle"}});
  for (int i = 0; i < script.events; ++i) publisher.publish("scripted.event", {{"n", i}});
  // The exit or failure after ready happens instead of the command loop, so such a runtime handles
  // no commands.
  if (script.exit_after_ready || script.fail_after_ready) {
    // Long enough for the worker to have seen the ready status first.
    co_await pause(std::chrono::milliseconds(300));
    if (script.fail_after_ready) throw util::Error(*script.fail_after_ready);
    co_return;
  }
  // recv yields an empty value when the command queue ends, which ends the loop and the task.
  while (std::optional<RuntimeCommand> command = co_await commands.recv()) {
    publisher.publish("command.received", json::to_value(*command));
    if (const auto* message = std::get_if<command::SendMessage>(&*command)) {
      if (message->text.rfind("burst ", 0) == 0) {
        // The count is the text after the six characters of the burst prefix, so burst 3 publishes
        // burst.event with n 0, 1 and 2.
        const int count = std::stoi(message->text.substr(6));
        for (int i = 0; i < count; ++i) publisher.publish("burst.event", {{"n", i}});
      }
    }
    // A shutdown ends the task unless ignore-shutdown was given; the command has already been
    // published either way.
    if (std::holds_alternative<command::Shutdown>(*command) && !script.ignore_shutdown) co_return;
  }
}

worker::StartedRuntime start(const AgentRuntimeSpec& spec, EventPublisher publisher,
                             worker::CommandQueue::Receiver commands, asio::any_io_executor /*blocking*/) {
  // The script words are the spec's command arguments, the same words the tests pass to dir.spec.
  Script script = read_script(spec.command.args);
  // start-fail throws from start itself, before any run task has been created.
  if (script.start_fail) throw util::Error(*script.start_fail);
  auto resolver = std::make_shared<ScriptedResolver>(script.artifacts);
  return worker::StartedRuntime{run(std::move(script), std::move(publisher), std::move(commands)), resolver};
}

}  // namespace

const worker::ProviderRuntimes& scripted_runtimes() {
  // Built once, on the first call, and shared by every later call.
  static const worker::ProviderRuntimes runtimes{{"claude", start}};
  return runtimes;
}

}  // namespace zorvane::agent_runtime::test
