// Launching and stopping workers: the test build's worker and stand-ins that misbehave.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/socket_path.hpp"
#include "json/codec.hpp"
#include "session_fixture.hpp"
#include "stand_in_worker.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;
using zorvane::test::expect_error;
using zorvane::test::ScopedEnv;

// The test build's scripted binary, run with the agent-session-worker argument; the words given to
// dir.spec choose what it does, as the later tests pass never-ready or exit-before-ready.
const lifecycle::WorkerLaunchCommand kTestBuild{zorvane::test::in_build(ZORVANE_SCRIPTED_BIN),
                                                {"agent-session-worker"}};
// A progress callback that discards every status text, for launches whose progress is not under
// test.
void ignore_progress(std::string_view) {}

// The stand-in's configuration, in the environment a launch passes on.
class StandIn {
 public:
  StandIn(const SessionDir& dir, nlohmann::json config) {
    config["socket"] = dir.socket().string();
    config["metadata_path"] = dir.metadata().string();
    env_.set("STANDIN", config.dump());
  }

 private:
  ScopedEnv env_;
};

// Runs a launch with an unraised stop flag and no progress handling, and returns the text of the
// util::Error the launch is expected to throw.
std::string launch_failure(const SessionDir& dir, const lifecycle::WorkerLaunchCommand& command) {
  std::atomic<bool> stop = false;
  return expect_error<util::Error>([&] { lifecycle::launch_worker(command, dir.spec({}), stop, ignore_progress); });
}

TEST(LaunchWorker, StartsTheTestBuildAndHandsItToAReaper) {
  SessionDir dir;
  std::atomic<bool> stop = false;
  std::vector<std::string> heard;
  const auto session = lifecycle::launch_worker(kTestBuild, dir.spec({}), stop,
                                                [&](std::string_view text) { heard.emplace_back(text); });
  // The single progress text the test build reports before it becomes ready.
  EXPECT_EQ(heard, std::vector<std::string>{"Connecting to agent provider\u2026"});
  EXPECT_EQ(session.session_id, "s1");
  EXPECT_EQ(session.event_log, dir.event_log());
  EXPECT_EQ(session.worker_log, dir.agent_dir() / "logs" / "session-worker.log");
  // The worker log is created with mode 0600; the mask 0777 drops the file-type bits from st_mode
  // before the comparison.
  struct stat info {};
  ASSERT_EQ(::stat(session.worker_log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The metadata is read now, while worker.json exists, so that the worker's pid is still known
  // after stop_worker has removed the file.
  const auto metadata = json::decode<WorkerMetadata>(zorvane::test::read_file(dir.metadata()));

  lifecycle::send_command(dir.agent_dir(), RuntimeCommand(command::Interrupt{}));
  // The test build publishes every command it receives, so the interrupt's tag appears in the
  // event log once the worker has read the command.
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return zorvane::test::read_file(dir.event_log()).find("\"interrupt\"") != std::string::npos; }, 10s));
  EXPECT_TRUE(lifecycle::stop_worker(dir.agent_dir(), 10s));
  // A stop that succeeded has also removed the socket file.
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  // The reaper collects it: no defunct process stays behind.
  EXPECT_TRUE(zorvane::test::eventually([&] { return !util::process_start_ticks(metadata.pid); }, 10s));
  // With the socket gone, a second stop reports false instead of throwing.
  EXPECT_FALSE(lifecycle::stop_worker(dir.agent_dir(), 10s)) << "no socket, nothing to stop";
  // rfind with position 0 is a starts-with test; the errno text that follows the prefix is not
  // compared.
  EXPECT_EQ(expect_error<util::Error>([&] {
              lifecycle::send_command(dir.agent_dir(), RuntimeCommand(command::Interrupt{}));
            }).rfind("failed to connect to session worker: ", 0),
            0u);
}

// A worker that reads nothing (a large prompt while it is busy): the bounded send says it timed
// out rather than giving the errno's text.
TEST(SendCommand, AWorkerThatReadsNothingFailsTheSendSayingItTimedOut) {
  SessionDir dir;
  // bind needs the parent directory to exist before it can create the socket file.
  std::filesystem::create_directories(dir.socket().parent_path());
  const util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path was zero-filled, and copying at most its size minus one leaves the last byte zero, so
  // the path stays terminated.
  std::strncpy(address.sun_path, dir.socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The listener never accepts, so a client connects into the backlog and nothing ever reads what
  // it writes.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // 4 MiB, 4194304 bytes: more than the socket buffers hold, so the write blocks until the send's
  // 5 second limit.
  const RuntimeCommand prompt(command::SendMessage{std::string(4 * 1024 * 1024, 'p'), "m1"});
  EXPECT_EQ(expect_error<util::Error>([&] { lifecycle::send_command(dir.agent_dir(), prompt); }),
            "failed to encode worker command: timed out: the worker read nothing for 5s");
}

TEST(LaunchWorker, FailsEachWayTheWorkerCanFail) {
  struct Case {
    std::string name;
    nlohmann::json config;  // a stand-in; null for the shell worker below
    std::string error;      // the start of the failure text
    bool files_removed;
  };
  const std::vector<Case> cases{
      {"protocol 3",
       {{"metadata", "protocol 3"}},
       "session worker protocol 3 is incompatible with daemon protocol 2",
       true},
      {"group is not the pid",
       {{"metadata", "group 1"}},
       "session worker metadata does not match the requested runtime",
       true},
      {"another session",
       {{"metadata", "session s2"}},
       "session worker metadata does not match the requested runtime",
       true},
      {"invalid metadata", {{"metadata", "cut"}}, "invalid worker metadata: ", true},
  };
  for (const Case& c : cases) {
    SessionDir dir;
    nlohmann::json config = c.config;
    // A case holds only a kind word, which is replaced below by metadata built for this dir's
    // socket path.
    const std::string kind = config["metadata"];
    if (kind == "protocol 3") config["metadata"] = stand_in_metadata(dir.socket(), {{"protocol_version", 3}});
    if (kind == "group 1") config["metadata"] = stand_in_metadata(dir.socket(), {{"process_group", 1}});
    if (kind == "session s2") config["metadata"] = stand_in_metadata(dir.socket(), {{"session_id", "s2"}});
    // The first 30 characters of valid metadata, which is unfinished JSON and fails to decode.
    if (kind == "cut") config["metadata"] = stand_in_metadata(dir.socket()).substr(0, 30);
    StandIn stand_in(dir, config);
    const std::string error = launch_failure(dir, stand_in_command());
    // A prefix test, because the invalid-metadata text goes on with the decoder's own message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(!std::filesystem::exists(dir.socket()) && !std::filesystem::exists(dir.metadata()), c.files_removed)
        << c.name;
  }
}

TEST(LaunchWorker, LeavesNoChildBehindWhenItGivesUp) {
  SessionDir dir;
  StandIn stand_in(dir,
                   {{"metadata", "{not json"}, {"ignore_term", true}, {"pid_file", (dir.root() / "pid").string()}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(launch_failure(dir, stand_in_command()).rfind("invalid worker metadata: ", 0), 0u);
  // Well under the 35 second readiness limit, so the launch gave up on the bad metadata rather
  // than on the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The stand-in ignored SIGTERM; it got SIGKILL and was reaped: its pid names nothing now.
  const pid_t pid = std::stoi(zorvane::test::read_file(dir.root() / "pid"));
  // process_start_ticks finds no process for the pid, so the child was both killed and reaped, not
  // left defunct.
  EXPECT_FALSE(util::process_start_ticks(pid));
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  EXPECT_FALSE(std::filesystem::exists(dir.metadata()));
}

// What a launch whose reaper thread cannot start leaves: its failure text, and whether the worker
// is still running or its files remain. Thread stacks are refused by an address-space limit set
// right after the worker was spawned.
std::string launch_without_threads(const SessionDir& dir) {
  pid_t worker = 0;
  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
  // Runs as the progress callback, in the launching thread, once the worker has been spawned and
  // before the reaper thread starts.
  const auto limit_threads = [&](std::string_view) {
    // The children file of this thread lists the processes it forked; the first number read is the
    // worker's pid.
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    children >> worker;
    // VmSize is the process's current address-space size in KiB, taken from the last VmSize line
    // in the status file.
    std::ifstream status("/proc/self/status");
    std::uint64_t kib = 0;
    for (std::string word; status >> word;) {
      if (word == "VmSize:") status >> kib;
    }
    pthread_attr_t attributes;
    std::size_t stack = 0;
    ::pthread_getattr_default_np(&attributes);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    // Allows the current size plus half a default stack, so mapping a full new thread stack goes
    // over the limit; with 100000 KiB in use and 8 MiB stacks the limit is 102400000 plus 4194304
    // bytes. rlim_max is kept so the old limit can be restored.
    const rlimit lowered{kib * 1024 + stack / 2, before.rlim_max};
    ::setrlimit(RLIMIT_AS, &lowered);
  };
  std::atomic<bool> stop = false;
  std::string failure;
  try {
    lifecycle::launch_worker(kTestBuild, dir.spec({}), stop, limit_threads);
  } catch (const util::Error& error) {
    failure = error.what();
  }
  ::setrlimit(RLIMIT_AS, &before);
  // No pid was read from the children file, so none of the worker checks can be made.
  if (worker <= 0) return failure + "; no worker found";
  // Signal 0 only tests whether the pid exists; it also succeeds for a zombie, which is why this
  // line says unreaped as well.
  if (::kill(worker, 0) == 0) failure += "; the worker still runs or is unreaped";
  if (std::filesystem::exists(dir.socket())) failure += "; its socket remains";
  if (std::filesystem::exists(dir.metadata())) failure += "; its worker.json remains";
  return failure;
}

TEST(LaunchWorkerDeathTest, AReaperThatCannotStartEndsTheWorker) {
  // A process of its own, whose thread stacks are all still to be mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SessionDir dir;
        const std::string failure = launch_without_threads(dir);
        std::cerr << failure << std::endl;
        std::_Exit(failure == "failed to start session worker reaper: Resource temporarily unavailable" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LaunchWorker, ReportsAWorkerThatEndsDuringStartUp) {
  SessionDir dir;
  // It reads what the launch writes to it first: a worker gone before the write is a failed send.
  const lifecycle::WorkerLaunchCommand shell{"/bin/sh",
                                             {"-c", "cat >/dev/null; echo '  the worker broke  ' >&2; exit 1", "sh"}};
  // The expected text has the worker's stderr line without its surrounding spaces.
  EXPECT_EQ(launch_failure(dir, shell), "session worker exited during startup with exit status: 1: the worker broke");

  // The test build reports its own failure, the last line of its log.
  std::atomic<bool> stop = false;
  // The same dir as above, so this run writes to the same worker log as the shell run.
  EXPECT_EQ(expect_error<util::Error>(
                [&] { lifecycle::launch_worker(kTestBuild, dir.spec({"exit-before-ready"}), stop, ignore_progress); }),
            "session worker exited during startup with exit status: 1: Error: claude exited before becoming ready");
  EXPECT_NE(zorvane::test::read_file(dir.agent_dir() / "logs" / "session-worker.log").find("the worker broke"),
            std::string::npos)
      << "the log is appended to, never truncated";

  // One that closes its input unread, sent more than a pipe holds: the send fails, the child goes.
  const std::filesystem::path pid_file = dir.root() / "deaf.pid";
  // sh -c passes pid_file as $0; the shell writes its pid there, closes its stdin, and exec keeps
  // that pid for sleep.
  const lifecycle::WorkerLaunchCommand deaf{"/bin/sh",
                                            {"-c", "echo $$ > \"$0\"; exec 0<&-; exec sleep 600", pid_file.string()}};
  // The 1 MiB word makes the spec larger than a pipe buffer, so the write meets a closed read end
  // and fails with EPIPE.
  EXPECT_EQ(expect_error<util::Error>(
                [&] { lifecycle::launch_worker(deaf, dir.spec({std::string(1 << 20, 'x')}), stop, ignore_progress); }),
            "failed to send worker specification: Broken pipe (os error 32)");
  const pid_t deaf_pid = std::stoi(zorvane::test::read_file(pid_file));
  // Checked with signal 0 until the pid no longer exists, for up to 30 seconds.
  EXPECT_TRUE(zorvane::test::eventually([&] { return ::kill(deaf_pid, 0) != 0; }, 30s)) << "the child is ended";
}

TEST(LaunchWorker, ACancelledLaunchEndsItsChild) {
  SessionDir dir;
  // The flag is already raised, so the launch is cancelled before it creates anything, the logs
  // directory included.
  std::atomic<bool> raised = true;
  EXPECT_EQ(
      expect_error<util::Error>([&] { lifecycle::launch_worker(kTestBuild, dir.spec({}), raised, ignore_progress); }),
      "session start cancelled");
  EXPECT_FALSE(std::filesystem::exists(dir.agent_dir() / "logs")) << "nothing made before the start";

  // Raised while it polls a worker that never becomes ready.
  std::atomic<bool> stop = false;
  std::thread raiser([&] {
    // The 300ms sleep gives the launch time to be polling the worker, which never becomes ready,
    // when the flag is raised.
    std::this_thread::sleep_for(300ms);  // about time passing: the launch is polling by then
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_error<util::Error>(
                [&] { lifecycle::launch_worker(kTestBuild, dir.spec({"never-ready"}), stop, ignore_progress); }),
            "session start cancelled");
  raiser.join();
  // The cancelled launch returns well within 5 seconds, far short of the 35 second readiness
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
}

TEST(LaunchWorker, WaitsWhileTheSocketRefusesAndAcceptsADoubledSeparator) {
  SessionDir dir;
  std::string doubled = dir.socket().string();
  // Inserts a second slash before the last one, so /tmp/x/a.sock becomes /tmp/x//a.sock; the
  // recorded path differs in text but names the same file.
  doubled.insert(doubled.rfind('/'), "/");
  StandIn stand_in(dir, {{"metadata", stand_in_metadata(doubled)}, {"bind_after", 0.5}});
  std::atomic<bool> stop = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(lifecycle::launch_worker(stand_in_command(), dir.spec({}), stop, ignore_progress));
  // 400ms rather than 500ms leaves a margin for timer imprecision while still showing that the
  // launch waited for the bind.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // It ignores shutdown; its identity holds, so the stop ends it by signal.
  EXPECT_TRUE(lifecycle::stop_worker(dir.agent_dir(), 200ms));
}

TEST(StopWorker, SignalsOnlyTheRecordedWorker) {
  struct Case {
    std::string name;
    std::vector<std::string> role;
    nlohmann::json metadata;  // overrides of a correct worker.json
    std::string refusal;      // empty: it is stopped
  };
  // Both worker markers are accepted together with the right session id; a missing marker, another
  // session, absent start ticks or a wrong group each produce their own refusal.
  const std::vector<Case> cases{
      {"recorded worker", {"agent-session-worker", "--session-id", "s1"}, {}, ""},
      {"python worker", {"zorvane._session_worker", "--session-id", "s1"}, {}, ""},
      {"no marker", {"--session-id", "s1"}, {}, "refusing to terminate a process that is not the recorded worker"},
      {"other session",
       {"agent-session-worker", "--session-id", "s2"},
       {},
       "refusing to terminate a process that is not the recorded worker"},
      {"no start ticks",
       {"agent-session-worker", "--session-id", "s1"},
       {{"process_start_ticks", nullptr}},
       "refusing forced cleanup without a process start identifier"},
      {"group differs",
       {"agent-session-worker", "--session-id", "s1"},
       {{"process_group", 1}},
       "refusing to terminate worker with mismatched identity"},
      {"group -1",
       {"agent-session-worker", "--session-id", "s1"},
       {{"process_group", -1}},
       "refusing to terminate worker with mismatched identity"},
  };
  for (const Case& c : cases) {
    SessionDir dir;
    StandIn stand_in(
        dir, {{"metadata", stand_in_metadata(dir.socket(), c.metadata)}, {"ignore_term", c.name == "recorded worker"}});
    util::Command command("/usr/bin/python3");
    command.arg("-c").arg(stand_in_script()).args(c.role).new_process_group().set_stdin(util::Stdio::null());
    util::Child child = command.kill_on_drop(util::KillOnDrop::Group).spawn();
    ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s)) << c.name;
    if (c.refusal.empty()) {
      EXPECT_TRUE(lifecycle::stop_worker(dir.agent_dir(), 100ms)) << c.name;
      EXPECT_TRUE(child.wait_for(5s)) << c.name << ": ended by signal";
      EXPECT_FALSE(std::filesystem::exists(dir.socket())) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.metadata())) << c.name;
    } else {
      EXPECT_EQ(expect_error<util::Error>([&] { lifecycle::stop_worker(dir.agent_dir(), 100ms); }), c.refusal)
          << c.name;
      // The process is still running 300ms later, because a refused stop sends it no signal.
      EXPECT_FALSE(child.wait_for(300ms)) << c.name << ": untouched";
      EXPECT_TRUE(std::filesystem::exists(dir.socket())) << c.name;
      EXPECT_TRUE(std::filesystem::exists(dir.metadata())) << c.name;
    }
  }
}

TEST(StopWorker, RefusesPidsThatWouldSignalGroupsOrEveryone) {
  struct Case {
    std::int64_t pid;
    std::int64_t group;
  };
  // pid 0 would signal the caller's own group and 4294967295 would become -1 as a pid_t, which
  // signals every process; the test's own pid is paired with group -1.
  for (const Case& c : {Case{0, 0}, Case{4294967295, 1}, Case{static_cast<std::int64_t>(::getpid()), -1}}) {
    SessionDir dir;
    // An empty file stands at the socket path; only its existence matters to the stop.
    zorvane::test::write_file(dir.socket(), "");
    // Live start ticks, so that the pid does not pass for a dead worker's.
    const std::uint64_t ticks = util::process_start_ticks(::getpid()).value_or(1);
    const nlohmann::ordered_json metadata{
        {"protocol_version", 2},          {"pid", c.pid},       {"process_group", c.group},
        {"process_start_ticks", ticks},   {"session_id", "s1"}, {"provider", "claude"},
        {"socket", dir.socket().string()}};
    zorvane::test::write_file(dir.metadata(), metadata.dump(2));
    // Refused at once, with a grace period of 0ms, and the socket file is left in place.
    EXPECT_EQ(expect_error<util::Error>([&] { lifecycle::stop_worker(dir.agent_dir(), 0ms); }),
              "refusing to terminate worker with mismatched identity")
        << c.pid << " " << c.group;
    EXPECT_TRUE(std::filesystem::exists(dir.socket()));
  }
}

TEST(StopWorker, ClearsTheFilesOfADeadWorkerWithoutTouchingThePidsNewOwner) {
  SessionDir dir;
  // A live process that is not the recorded worker: the recorded ticks are not its own.
  util::Child stranger = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  zorvane::test::write_file(dir.socket(), "");
  // Start ticks of 1 are not the stranger's own, so the recorded identity names a process that no
  // longer exists.
  std::string metadata = stand_in_metadata(dir.socket(), {{"process_start_ticks", 1}});
  // The search restarts from the beginning each time; a replacement removes the placeholder it
  // found, so the loop ends when none are left.
  for (std::size_t at = metadata.find("{pid}"); at != std::string::npos; at = metadata.find("{pid}")) {
    metadata.replace(at, 5, std::to_string(stranger.pid()));
  }
  zorvane::test::write_file(dir.metadata(), metadata);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(lifecycle::stop_worker(dir.agent_dir(), 10s));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Returning before 4.9 seconds shows the stop did not wait out a grace period for a worker it
  // judged already gone.
  EXPECT_LT(waited, 4900ms) << "no grace period for a worker that is gone";
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  EXPECT_FALSE(std::filesystem::exists(dir.metadata()));
  // try_wait reports no exit, so the stranger is still running and was not signalled.
  EXPECT_FALSE(stranger.try_wait()) << "never signalled";
}

TEST(SamePathComponents, IgnoresSeparatorsAndDotsButNeverFoldsParents) {
  // Doubled separators and a trailing slash do not make the paths differ.
  EXPECT_TRUE(lifecycle::same_path_components("/run/z//a.sock", "/run/z/a.sock"));
  EXPECT_TRUE(lifecycle::same_path_components("/run/./z/a.sock/", "/run/z/a.sock"));
  // A .. component is compared as written and is not resolved against its parent, so these paths
  // differ.
  EXPECT_FALSE(lifecycle::same_path_components("/run/x/../z/a.sock", "/run/z/a.sock"));
  // A relative path never matches an absolute one, even with the same components after the root.
  EXPECT_FALSE(lifecycle::same_path_components("run/z/a.sock", "/run/z/a.sock"));
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
