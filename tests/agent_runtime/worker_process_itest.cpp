// The worker as the daemon runs it: the executable's hidden role, its launch spec on standard
// input, its output in a log.
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/session_records.hpp"
#include "json/codec.hpp"
#include "session_fixture.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;

// The child handle keeps the worker's process group alive until it is dropped, and `log` is the
// one file that takes both standard output and standard error, so `output()` reads everything the
// worker printed, in the order it was written.
struct Worker {
  util::Child child;
  std::filesystem::path log;

  std::string output() const { return zorvane::test::read_file(log); }
};

// Starts `binary` as the worker of `session_id` with `input` on its standard input.
Worker start_worker(const SessionDir& dir, const std::string& binary, const std::string& input,
                    const std::string& session_id = "s1") {
  // The random suffix gives each worker started in a test a log of its own, so a loop of cases in
  // one SessionDir never reads an earlier case's text.
  const std::filesystem::path log = dir.root() / ("worker-" + std::to_string(::rand()) + ".log");
  util::Command command(binary);
  command.arg("agent-session-worker").arg("--session-id").arg(session_id);
  command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::file(log, true, 0600));
  // Each worker leads a new process group, and the Child is set to kill the whole group when
  // dropped, so an assertion that returns early still ends the worker and anything it started.
  command.set_stderr(util::Stdio::file(log, true, 0600)).new_process_group().kill_on_drop(util::KillOnDrop::Group);
  Worker worker{command.spawn(), log};
  // The whole spec is written and then the pipe is closed, so the worker sees end of input right
  // after it; the empty-input case depends on that end to fail with "EOF while parsing".
  util::write_all(worker.child.stdin_pipe().get(), input);
  worker.child.stdin_pipe().reset();
  return worker;
}

// One compact JSON value, so a test can append text after it, as the " {}" case does to provoke
// "trailing characters".
std::string spec_json(const AgentRuntimeSpec& spec) { return json::to_compact(spec); }

TEST(ShippedWorker, RefusesWhatItCannotRunAndLeavesNoSocket) {
  SessionDir dir;
  AgentRuntimeSpec codex = dir.spec({});
  codex.provider = "codex";
  struct Case {
    std::string input;
    std::string session_id;
    std::string error;
  };
  // Each case starts a fresh shipped binary in the same SessionDir and expects exit code 1 with no
  // socket left behind, so every refusal must come before the socket is bound or must remove it.
  for (const Case& c : {
           Case{"", "s1", "Error: invalid worker specification: EOF while parsing"},
           Case{spec_json(dir.spec({}, "s2")), "s1",
                "Error: worker session identity does not match its launch command"},
           Case{spec_json(dir.spec({})) + " {}", "s1", "Error: invalid worker specification: trailing characters"},
           Case{spec_json(codex), "s1", "Error: structured runtime provider 'codex' is not available"},
           // Claude's runtime is there: it tries the launch spec's command.
           Case{spec_json(dir.spec({})), "s1",
                "Error: failed to start Claude structured session: No such file or directory (os error 2)"},
       }) {
    Worker worker = start_worker(dir, zorvane::test::zorvane_bin(), c.input, c.session_id);
    const util::ExitStatus status = worker.child.wait_within(10s);
    EXPECT_EQ(status.code(), 1) << c.error;
    // The error is matched as a prefix, because the worker may print more after it (the OS error
    // wording, further lines).
    EXPECT_EQ(worker.output().rfind(c.error, 0), 0u) << worker.output();
    EXPECT_FALSE(std::filesystem::exists(dir.socket())) << c.error;
  }
}

TEST(ShippedWorker, RefusesASocketDirectoryItDoesNotOwnOrThatIsALink) {
  SessionDir dir;
  const std::filesystem::path socket_dir = dir.socket().parent_path();
  std::filesystem::create_directories(dir.root() / "elsewhere");
  // The socket's folder is made a link to a real directory, so a path check that follows links
  // would accept it; the worker must refuse it as not a regular directory.
  std::filesystem::create_symlink(dir.root() / "elsewhere", socket_dir);
  Worker linked = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  EXPECT_EQ(linked.child.wait_within(10s).code(), 1);
  EXPECT_EQ(linked.output(),
            "Error: worker socket directory is not a regular directory: " + socket_dir.string() + "\n");

  // The link half runs for any user; only the ownership half needs root, so the skip comes after
  // it.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  // Removing the link leaves `elsewhere` in place; a real directory then takes its path and is
  // given to a uid other than the test's.
  std::filesystem::remove(socket_dir);
  std::filesystem::create_directories(socket_dir);
  ASSERT_EQ(::chown(socket_dir.c_str(), 65534, 65534), 0);
  Worker foreign = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  EXPECT_EQ(foreign.child.wait_within(10s).code(), 1);
  EXPECT_EQ(foreign.output(),
            "Error: worker socket directory is not owned by the current user: " + socket_dir.string() + "\n");
}

TEST(TestBuildWorker, AnnouncesItselfServesEventsAndEndsCleanlyOnShutdown) {
  SessionDir dir;
  dir.write_log(41);
  // The log already holds 41 events, and the script asks for two more after the ready status.
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({"events=2"})));
  // The metadata file appears once the worker has started, so tests wait on it before connecting.
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s))
      << worker.output();

  struct stat info {};
  ASSERT_EQ(::stat(dir.metadata().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = zorvane::test::read_file(dir.metadata());
  // Matching the opening text pins the pretty layout and that `protocol_version` is the first
  // field, which decoding alone would not check.
  EXPECT_EQ(text.rfind("{\n  \"protocol_version\": 2,\n  \"pid\": ", 0), 0u) << text;
  const auto metadata = json::decode<WorkerMetadata>(text);
  EXPECT_EQ(metadata.pid, static_cast<std::uint32_t>(worker.child.pid()));
  // start_worker makes the worker lead a new process group, so its group id equals its pid.
  EXPECT_EQ(metadata.process_group, static_cast<std::int32_t>(metadata.pid));
  EXPECT_EQ(metadata.process_start_ticks, util::process_start_ticks(worker.child.pid()));
  EXPECT_EQ(metadata.socket, dir.socket());

  RawClient client(dir.socket());
  client.send(R"({"type":"attach"})"
              "\n");
  EXPECT_EQ(client.line(), R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})");
  // The old log, then this run's: the ready status and two events, numbered on from 41.
  for (std::uint64_t seq = 1; seq <= 44; ++seq) {
    const std::optional<std::string> frame = client.line();
    ASSERT_TRUE(frame) << "seq " << seq;
    EXPECT_EQ(event_seq(*frame), seq);
  }

  RawClient stopper(dir.socket());
  stopper.send(R"({"type":"shutdown"})"
               "\n");
  // A connection whose opening line is a shutdown is never greeted, so the client sees the end
  // with no ready frame.
  EXPECT_TRUE(stopper.ended()) << "a first-line shutdown gets no byte";
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
  EXPECT_EQ(worker.output(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  EXPECT_FALSE(std::filesystem::exists(dir.metadata()));
  // Shutdown removes the socket and worker.json but keeps the event log, whose last line is still
  // seq 44.
  EXPECT_NE(zorvane::test::read_file(dir.event_log()).find(R"({"seq":44,)"), std::string::npos) << "the log stays";
}

TEST(TestBuildWorker, DeeplyNestedLinesEndOnlyTheirOwnConnection) {
  SessionDir dir;
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s))
      << worker.output();
  // 100000 nested arrays, e.g. "[[[]]]" with depth 3; a parser that recursed per level could
  // overflow its stack here.
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string objects;
  // Each round opens one more object as the value of "type"; the innermost value is 1, then 100000
  // braces close them all, as in {"type":{"type":1}} for two rounds.
  for (int i = 0; i < 100000; ++i) objects += R"({"type":)";
  objects += "1" + std::string(100000, '}');
  struct Case {
    std::string name;
    std::string bytes;
    bool ready;  // an attached client gets its ready frame before it sends the line
  };
  for (const Case& c : {
           Case{"arrays as the opening line", arrays + "\n", false},
           Case{"objects as the opening line", objects + "\n", false},
           Case{"arrays as a command", "{\"type\":\"attach\"}\n" + arrays + "\n", true},
       }) {
    RawClient hostile(dir.socket());
    hostile.send(c.bytes);
    if (c.ready) {
      EXPECT_EQ(hostile.line(), R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})");
      EXPECT_EQ(event_seq(*hostile.line()), 1u);
    } else {
      // On a busy machine the line can come after the opening wait: the worker then greets the
      // client as attached before the line ends its connection.
      for (int greeted = 0; greeted < 2 && !hostile.ended(); ++greeted) hostile.line();
    }
    EXPECT_TRUE(hostile.ended()) << c.name;
    // wait_for(0ms) returning nothing means the worker still runs: the bad line ended only its own
    // connection.
    EXPECT_FALSE(worker.child.wait_for(0ms)) << c.name << ": " << worker.output();
    RawClient other(dir.socket());
    // A silent new client is still greeted with the ready frame, so the worker keeps serving after
    // each hostile line.
    EXPECT_EQ(other.line(), R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})") << c.name;
  }
  RawClient stopper(dir.socket());
  stopper.send(R"({"type":"shutdown"})"
               "\n");
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
}

// The worker's resident memory.
std::size_t resident_bytes(pid_t pid) {
  std::istringstream status(zorvane::test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:   2048 kB": stoull skips the spaces after the six-character label and
    // stops at " kB", and the kilobytes are turned into bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // The failure is recorded and 0 returned, so a caller's comparison still runs rather than the
  // test stopping here.
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kReadyFrame = R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})";

TEST(TestBuildWorker, ClientsThatNeverReadALongLogHoldLittleOfIt) {
  SessionDir dir;
  // A logged prompt of 4 MiB between two small events.
  const std::string prompt = json::to_compact(
      WorkerEvent{2, 1.5, "user.message", json::RawJson{json::to_compact(std::string(4 * kMiB, 'p'))}});
  zorvane::test::write_file(dir.event_log(),
                            json::to_compact(WorkerEvent{1, 1.5, "logged", json::RawJson{"1"}}) + "\n" + prompt + "\n" +
                                json::to_compact(WorkerEvent{3, 1.5, "logged", json::RawJson{"3"}}) + "\n");
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s))
      << worker.output();
  const pid_t pid = worker.child.pid();
  const std::size_t before = resident_bytes(pid);

  {
    // The clients live only in this block; leaving it closes all 150 connections, which the memory
    // check after the block depends on.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 150; ++i) {
      idle.push_back(std::make_unique<RawClient>(dir.socket()));
      idle.back()->send(R"({"type":"attach"})"
                        "\n");
    }
    // Each has been sent all its socket holds: the replay is into the long line for every one.
    ASSERT_TRUE(zorvane::test::eventually(
        [&] {
          // More than 64 KiB waiting unread on every client shows the worker has filled each
          // socket and is stalled inside the long line for each.
          return std::all_of(idle.begin(), idle.end(), [](const auto& client) { return client->unread() > 64 * 1024; });
        },
        60s));
    // A copy of the line for each would be 600 MiB and more.
    EXPECT_LT(resident_bytes(pid), before + 96 * kMiB);

    RawClient reader(dir.socket());
    EXPECT_EQ(reader.line(), kReadyFrame);
    EXPECT_EQ(event_seq(*reader.line()), 1u);
    const std::optional<std::string> long_frame = reader.line();
    ASSERT_TRUE(long_frame);
    // The frame must wrap the logged line byte for byte, not a decoded and re-encoded copy.
    EXPECT_TRUE(*long_frame == R"({"type":"event","event":)" + prompt + "}") << "the frame is the logged line";
    EXPECT_EQ(event_seq(*reader.line()), 3u);
  }
  // Memory has up to 30 seconds to fall back to within 32 MiB of the starting size after the idle
  // clients are gone.
  EXPECT_TRUE(zorvane::test::eventually([&] { return resident_bytes(pid) < before + 32 * kMiB; }, 30s))
      << "memory returns once they are gone: " << resident_bytes(pid) << " from " << before;
  EXPECT_EQ(RawClient(dir.socket()).line(), kReadyFrame) << "still serving";
  RawClient(dir.socket())
      .send(R"({"type":"shutdown"})"
            "\n");
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
}

TEST(TestBuildWorker, AClientThatStaysFarBehindIsDroppedAndCanAttachAgain) {
  SessionDir dir;
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s))
      << worker.output();
  RawClient stalled(dir.socket());
  stalled.send(R"({"type":"attach"})"
               "\n");
  // Any unread byte shows the stalled client is attached and being written to before the flood
  // starts.
  ASSERT_TRUE(zorvane::test::eventually([&] { return stalled.unread() > 0; }, 10s));

  // 80 messages of 1 MiB come back as 80 events of 1 MiB: more than a client may leave queued. The
  // client that sends them reads what comes back.
  RawClient talker(dir.socket());
  talker.send(R"({"type":"attach"})"
              "\n");
  // Joined on every way out, a failed assertion too.
  std::jthread drain([&] {
    // Reads until the connection ends or 30 seconds pass with no line, so the talker's own socket
    // never fills and blocks the worker.
    while (talker.line(30s)) {
    }
  });
  const std::string message =
      json::to_compact(RuntimeCommand(command::SendMessage{std::string(kMiB, 'm'), "m"})) + "\n";
  for (int i = 0; i < 80; ++i) talker.send(message);
  // 80 events of 1 MiB exceed what the stalled client may leave queued, so the worker must close
  // it within 120 seconds.
  EXPECT_TRUE(zorvane::test::eventually([&] { return stalled.closed_by_peer(); }, 120s)) << "dropped";
  EXPECT_FALSE(worker.child.wait_for(0ms)) << worker.output();
  // The talker stops writing; its reading thread keeps draining until the worker ends the
  // connection.
  talker.close_writing();

  // It comes back where it left off.
  RawClient again(dir.socket());
  // "after":80 starts the replay right after seq 80, so the first event after the ready frame is
  // 81.
  again.send(R"({"type":"attach","after":80})"
             "\n");
  EXPECT_EQ(again.line(), kReadyFrame);
  EXPECT_EQ(event_seq(again.line().value_or("")), 81u);
  again.send(R"({"type":"shutdown"})"
             "\n");
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
  // The drain thread ends once the worker's exit closes the talker's connection, so it is joined
  // only after the shutdown.
  drain.join();
}

TEST(TestBuildWorker, EndsOnceItsOwnerIsGone) {
  SessionDir dir;
  // The owner is a real process whose pid and start ticks go into the spec, so the worker can tell
  // it apart from a later process reusing the pid.
  util::Child owner = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  AgentRuntimeSpec spec = dir.spec({});
  spec.owner = ProcessIdentity{static_cast<std::uint32_t>(owner.pid()), util::process_start_ticks(owner.pid())};
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(spec));
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s));
  // 1.5 seconds alive shows the worker only ends once the owner is actually gone.
  EXPECT_FALSE(worker.child.wait_for(1500ms)) << "alive while its owner is";
  owner.kill_and_reap();
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  EXPECT_FALSE(std::filesystem::exists(dir.metadata()));
}

TEST(TestBuildWorker, AnOwnerPidOutOfRangeCountsAsGone) {
  // Signal 0 to pid 0 or to -1 would reach a whole group or every process, and succeed.
  for (const std::uint32_t pid : {0u, 2147483648u, 4294967295u}) {
    SessionDir dir;
    AgentRuntimeSpec spec = dir.spec({});
    spec.owner = ProcessIdentity{pid, std::nullopt};
    Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(spec));
    // Such an owner counts as gone, so the worker ends with code 0 and removes its socket rather
    // than running on.
    EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << pid << ": " << worker.output();
    EXPECT_FALSE(std::filesystem::exists(dir.socket())) << pid;
  }
}

TEST(TestBuildWorker, LeavesTheSocketAndWorkerJsonOfANewerWorkerAlone) {
  SessionDir dir;
  util::Child owner = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  AgentRuntimeSpec spec = dir.spec({});
  spec.owner = ProcessIdentity{static_cast<std::uint32_t>(owner.pid()), util::process_start_ticks(owner.pid())};
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(spec));
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s));

  // A newer worker of the session has bound the path again and announced itself.
  std::filesystem::remove(dir.socket());
  util::UniqueFd newer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, dir.socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(newer.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct stat bound {};
  ASSERT_EQ(::stat(dir.socket().c_str(), &bound), 0);
  auto metadata = json::decode<WorkerMetadata>(zorvane::test::read_file(dir.metadata()));
  // worker.json is rewritten to name a different pid, as a newer worker would have written it.
  metadata.pid = metadata.pid + 1;
  metadata.process_group = static_cast<std::int32_t>(metadata.pid);
  const std::string announced = json::to_pretty(metadata);
  zorvane::test::write_file(dir.metadata(), announced);

  owner.kill_and_reap();
  EXPECT_EQ(worker.child.wait_within(10s).code(), 0) << worker.output();
  struct stat left {};
  ASSERT_EQ(::stat(dir.socket().c_str(), &left), 0) << "the newer socket stays";
  // The same inode proves the ending worker did not unlink the newer socket; an unlink and a fresh
  // bind would give a new inode.
  EXPECT_EQ(left.st_ino, bound.st_ino);
  EXPECT_EQ(zorvane::test::read_file(dir.metadata()), announced) << "worker.json naming another pid stays";
}

TEST(TestBuildWorker, StartUpFailuresNameTheProvider) {
  SessionDir dir;
  struct Case {
    std::vector<std::string> script;
    std::string error;
  };
  for (const Case& c : {
           Case{{"exit-before-ready"}, "Error: claude exited before becoming ready\n"},
           Case{{"fail-before-ready=boom"}, "Error: claude runtime failed before becoming ready: boom\n"},
           Case{{"start-fail=cannot start"}, "Error: cannot start\n"},
           Case{{"fail-after-ready=lost"}, "Error: claude runtime task failed: lost\n"},
       }) {
    Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec(c.script)));
    EXPECT_EQ(worker.child.wait_within(10s).code(), 1) << c.error;
    EXPECT_EQ(worker.output(), c.error);
    // No socket or worker.json remains after any startup failure, the one after the ready status
    // included.
    EXPECT_FALSE(std::filesystem::exists(dir.socket())) << c.error;
    EXPECT_FALSE(std::filesystem::exists(dir.metadata())) << c.error;
  }
}

TEST(TestBuildWorker, AnEventLogThatCannotBeWrittenEndsItAtOnce) {
  SessionDir dir;
  // A directory at the log's path makes the worker's first write to its event log fail.
  std::filesystem::create_directories(dir.event_log());  // a folder where the log should be
  Worker worker = start_worker(dir, zorvane::test::in_build(ZORVANE_SCRIPTED_BIN), spec_json(dir.spec({})));
  EXPECT_EQ(worker.child.wait_within(10s).code(), 1);
  // The message is checked as a prefix because the OS error text follows the path.
  EXPECT_EQ(worker.output().rfind("Error: failed to write worker event log " + dir.event_log().string() + ": ", 0), 0u)
      << worker.output();
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
