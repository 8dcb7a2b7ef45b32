/*
 * A test harness that runs the real Claude runtime against a scripted child process and then
 * inspects what was left on disk. The constructor writes the scenario list and an agent manifest
 * into a temporary folder and fills the spec. start builds the async runtime, an event persister
 * that writes events.jsonl, and the spawned session task. Every query reads files back: published
 * events from events.jsonl, plus per-start files for what each process read and started with, and
 * the transcript folder. Waits poll these files until a match appears or time runs out, so start
 * must come before any of them.
 */
#include "agent_runtime/claude/spawn.hpp"
#include "async/strand.hpp"
#include "scripted_session.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/json_lines.hpp"

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace zorvane::agent_runtime::claude::test {

namespace asio = boost::asio;

std::ostream& operator<<(std::ostream& out, const Seen& seen) { return out << seen.type << " " << seen.payload.dump(); }

Json answer_initialize() { return Json::array({"answer", "success"}); }

Seen status(const std::string& status, const std::string& detail) {
  return Seen{"session.status", Json{{"status", status}, {"detail", detail}}};
}

ScriptedSession::ScriptedSession(Json scenarios, std::vector<std::string> args)
    : commands_(worker::kCommandQueueCapacity) {
  // A write to a Claude that closed its input must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // The scenarios and the manifest go into the same temporary folder that is passed to the child,
  // so the harness and the child share one place to read and write.
  zorvane::test::write_file(dir / "scenarios.json", scenarios.dump());
  zorvane::test::write_file(dir / "manifest.json", Json{{"session_id", kSessionId}}.dump());
  spec.session_id = "session";
  spec.provider = "claude";
  spec.agent_dir = dir.path();
  spec.workspace_dir = dir.path();
  spec.runtime_dir = dir / "runtime";
  spec.manifest_file = dir / "manifest.json";
  spec.provider_home_dir = dir / "home";
  spec.command.program = "python3";
  spec.command.args = {std::string(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER)) + "/scripted_claude.py",
                       dir.path().string()};
  // The caller's identity arguments come last, after the script path and the folder, which is
  // where the rewind helpers look for the session pair.
  spec.command.args.insert(spec.command.args.end(), args.begin(), args.end());
  // SCRIPTED_UNSET is both set here and listed in unset_env, so a test can check which of the two
  // wins.
  spec.command.env = {{"ZORVANE_TEST_CLAUDE_HOME", (dir / "home").string()}, {"SCRIPTED_UNSET", "set"}};
  spec.command.cwd = dir.path().string();
  spec.unset_env = {"SCRIPTED_UNSET"};
}

ScriptedSession::~ScriptedSession() {
  // The persister first: it writes on the runtime's loop.
  persister_.reset();
  runtime_.reset();
}

void ScriptedSession::start() {
  runtime_ = std::make_unique<async::Runtime>(2, 2);
  auto [publisher, queue] = event_channel();
  // The persister takes the queue half of the channel and the session only gets the publisher
  // half, so every event reaches the tests through events.jsonl.
  persister_ = std::make_shared<EventPersister>(dir / "events.jsonl", queue, EventBroadcast(16), 1,
                                                runtime_->executor(), runtime_->blocking());
  // If the program cannot be started, spawn throws and start lets that exception through to the
  // test.
  worker::StartedRuntime started = spawn(spec, publisher, commands_.receiver(), runtime_->blocking());
  // The handler records only that the task finished, whether or not it threw; ended() pairs this
  // flag with the persister's own state.
  auto done = [ended = ended_](std::exception_ptr) { ended->store(true); };
  // On a strand, as the worker runs it.
  asio::co_spawn(async::new_strand(runtime_->executor()), std::move(started.task), std::move(done));
}

void ScriptedSession::send(RuntimeCommand command) {
  // This blocks until the send coroutine completes, so successive calls are enqueued in the order
  // they are made.
  asio::co_spawn(runtime_->executor(), commands_.send(std::move(command)), asio::use_future).get();
}

void ScriptedSession::send_message(const std::string& text, const std::string& message_id) {
  send(RuntimeCommand{command::SendMessage{text, message_id}});
}

std::vector<Seen> ScriptedSession::events() const {
  std::ifstream in(dir / "events.jsonl");
  std::vector<Seen> seen;
  std::string line;
  while (std::getline(in, line)) {
    // The whole log is re-read on each call. A line that does not parse, such as one still being
    // written, is skipped rather than failing the read.
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded()) continue;
    seen.push_back(Seen{event["type"], event["payload"]});
  }
  return seen;
}

bool ScriptedSession::wait_for(const Seen& wanted, std::chrono::milliseconds timeout) const {
  // The full event list is scanned on each poll, so an event published before the call still
  // counts.
  return zorvane::test::eventually(
      [&] {
        for (const Seen& seen : events()) {
          if (seen == wanted) return true;
        }
        return false;
      },
      timeout);
}

bool ScriptedSession::wait_for_type(const std::string& type) const {
  // This is the same poll as wait_for, but it matches on the type alone and always allows 60 s.
  return zorvane::test::eventually(
      [&] {
        for (const Seen& seen : events()) {
          if (seen.type == type) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
}

bool ScriptedSession::ended(std::chrono::milliseconds timeout) const {
  // Once the task has ended and every event it published is in the log.
  return zorvane::test::eventually([&] { return ended_->load() && persister_->state().ended; }, timeout);
}

std::vector<Seen> ScriptedSession::events_from(const Seen& from) const {
  std::vector<Seen> all = events();
  // When from is absent, find returns end and the result is empty.
  auto first = std::find(all.begin(), all.end(), from);
  return std::vector<Seen>(first, all.end());
}

std::vector<Json> ScriptedSession::received(int start) const {
  return zorvane::test::read_json_lines(dir / ("received." + std::to_string(start) + ".jsonl"));
}

Json ScriptedSession::started(int start) const {
  return Json::parse(zorvane::test::read_file(dir / ("start." + std::to_string(start) + ".json")));
}

int ScriptedSession::starts() const {
  std::error_code error;
  // The count is the byte size of the starts file, so each start is taken as one byte. A missing
  // file means nothing has started yet and gives 0.
  const auto size = std::filesystem::file_size(dir / "starts", error);
  return error ? 0 : static_cast<int>(size);
}

}  // namespace zorvane::agent_runtime::claude::test

namespace zorvane::agent_runtime::claude::test {

std::vector<std::string> ScriptedSession::transcripts() const {
  std::vector<std::string> names;
  std::error_code error;
  // A missing projects folder sets error and leaves the loop empty instead of throwing. The names
  // are sorted because directory order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "home/.claude/projects/p", error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ScriptedSession::manifest_session_id() const {
  // The file is read on each call, so any rewrite of the manifest during the test is seen.
  return Json::parse(zorvane::test::read_file(dir / "manifest.json"))["session_id"];
}

}  // namespace zorvane::agent_runtime::claude::test
