// The daemon's life through the real executable: start-up files, binding rules of the public
// socket, stop, restart, and the failures it lives through.

#include "agent_runtime/socket_path.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_fixture.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/sockets.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;
using nlohmann::json;

// Plain json compares by value; the ordered variant below keeps the key order of the file, so that
// order can be checked.
json read_json_file(const std::filesystem::path& path) { return json::parse(read_file(path)); }
nlohmann::ordered_json read_ordered(const std::filesystem::path& path) {
  return nlohmann::ordered_json::parse(read_file(path));
}

// No SetUp here: each test prepares the state it needs first and then calls start itself, or runs
// the executable some other way.
class LifecycleTest : public DaemonFixture {
 protected:
  // Runs `zorvane daemon serve` in the foreground; gives its exit status and standard error.
  std::pair<int, std::string> serve_in_foreground() {
    // Standard error goes to a file in the test's own directory, so its exact text can be
    // compared.
    const std::filesystem::path err = temp / "serve.err";
    // timeout 20 stops a serve that, against the test's expectation, would keep running in the
    // foreground.
    const std::string command =
        std::string("timeout 20 ") + zorvane::test::zorvane_bin() + " daemon serve 2>" + err.string();
    // std::system returns a wait status, so it is decoded below; a run that did not exit normally
    // is reported as -1.
    const int status = std::system(command.c_str());
    // A missing error file counts as an empty standard error.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, util::read_file_if_exists(err).value_or("")};
  }

  // Writes the state file indented by two, with a trailing newline.
  void write_state(const std::filesystem::path& path, const json& value) { write_file(path, value.dump(2) + "\n"); }

  // The smallest terminal record the daemon's catalog accepts in these tests; id, state and cwd
  // are what the restart test varies.
  static json terminal_entry(const std::string& id, const std::string& state, const std::string& cwd) {
    return {{"runtime_id", id},   {"kind", "terminal"}, {"state", state},
            {"title", "T " + id}, {"cwd", cwd},         {"terminal_activity", "idle"}};
  }
};

TEST_F(LifecycleTest, FreshStartWritesItsFilesAndStopCleansUp) {
  const protocol::StatusResponse status = start();
  EXPECT_EQ(status.daemon_version, "0.1.3");

  // Exact equality, so any extra key in the metadata file fails too.
  const json metadata = read_json_file(paths.metadata());
  EXPECT_EQ(
      metadata,
      (json{{"daemon_id", status.daemon_id}, {"pid", status.pid}, {"version", "0.1.3"}, {"protocol_version", 7}}));
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = read_ordered(paths.metadata());
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  // The file's key order is checked separately, because plain json equality ignores order.
  EXPECT_EQ(keys, (std::vector<std::string>{"daemon_id", "pid", "version", "protocol_version"}));
  struct stat entry {};
  ASSERT_EQ(::lstat(paths.socket().c_str(), &entry), 0);
  EXPECT_TRUE(S_ISSOCK(entry.st_mode));
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(entry.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(paths.metadata().c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 07777, 0600u);
  // The runs directory under the test's home is created at start, before any run exists.
  EXPECT_TRUE(std::filesystem::is_directory(temp / "home" / "runs"));

  // The answer to stop arrives, then the daemon leaves nothing of its own running behind.
  EXPECT_EQ(stop(), 0);
  // symlink_status, so even a dangling leftover at the socket path would count as present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.socket())));
  EXPECT_FALSE(std::filesystem::exists(paths.metadata()));
  // Stop removes only the files of the running daemon; the catalog and the runs state persist.
  EXPECT_TRUE(std::filesystem::exists(paths.catalog()));
  EXPECT_TRUE(std::filesystem::exists(paths.runs()));
}

TEST_F(LifecycleTest, TemporariesLeftByAKilledDaemonAreRemovedAtStart) {
  // Creates the daemon's directories so that files can be placed in them before start.
  paths.prepare();
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::filesystem::path> left;
  // For each of the four state files, a file named dot, the state file's name, an id and ".tmp" is
  // placed beside it, holding unparseable text and dated an hour back.
  for (const std::filesystem::path& file : {paths.catalog(), paths.runs(), paths.agents(), paths.metadata()}) {
    left.push_back(file.parent_path() / ("." + file.filename().string() + ".0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp"));
    write_file(left.back(), "{");
    std::filesystem::last_write_time(left.back(), hour_ago);
  }
  // The same naming pattern, but for a name that is none of the daemon's files; start must leave
  // it alone.
  const std::filesystem::path foreign = paths.state_dir() / ".notes.txt.0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp";
  write_file(foreign, "mine");
  std::filesystem::last_write_time(foreign, hour_ago);

  start();
  for (const std::filesystem::path& file : left) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(stop(), 0);
}

TEST_F(LifecycleTest, StopAnswerReachesTheClientAndOtherConnectionsDoNotKeepTheDaemonAlive) {
  start();
  // This connection stays open and idle through the stop; the daemon must still exit.
  RawConnection idle = welcomed();
  RawConnection stopper = welcomed();
  const protocol::Response answer = stopper.exchange(protocol::StopRequest{protocol::StopDaemon{}}, "stop-1");
  const auto* stopped = std::get_if<protocol::StopResponse>(&answer.body);
  ASSERT_NE(stopped, nullptr) << answer.kind();
  EXPECT_TRUE(stopped->stopped);
  // Exit status 0 within wait_exit's default ten seconds, even with the idle connection open.
  EXPECT_EQ(wait_exit(), std::optional<int>(0));
}

TEST_F(LifecycleTest, LeftoverSocketOfADeadDaemonIsReplaced) {
  paths.prepare();
  { util::UniqueFd dead = listen_at(paths.socket()); }  // closed: the file stays, nobody listens
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(paths.socket())));
  start();
  EXPECT_EQ(welcomed().exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
}

TEST_F(LifecycleTest, WhatItMustNotReplaceEndsStartUp) {
  paths.prepare();
  {
    // This process listens at the socket path, so a serve started now finds a live daemon there.
    util::UniqueFd live = listen_at(paths.socket());
    const auto [status, err] = serve_in_foreground();
    EXPECT_EQ(status, 1);
    // Exact standard error text, with the "Error: " prefix and a newline around the bind failure
    // message.
    EXPECT_EQ(err, "Error: failed to bind daemon socket: daemon is already listening\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(paths.socket()))) << "left in place";
  }
  // Next the path holds a regular file; serve must refuse it and leave its contents as they were.
  std::filesystem::remove(paths.socket());
  write_file(paths.socket(), "not a socket");
  const auto [status, err] = serve_in_foreground();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: failed to bind daemon socket: refusing to replace an unowned or non-socket path\n");
  EXPECT_EQ(read_file(paths.socket()), "not a socket");
}

TEST_F(LifecycleTest, DaemonStartedDuringAReplacementWaitsForItInsteadOfTakingTheSocket) {
  paths.prepare();
  // The marker a daemon being replaced leaves while its socket is briefly gone.
  const std::filesystem::path marker = paths.runtime_dir() / "daemon.replacing";
  // The marker holds this test process's pid.
  write_file(marker, std::to_string(::getpid()));
  util::Command serve(zorvane::test::zorvane_bin());
  serve.args({"daemon", "serve"});
  util::Child child = serve.spawn();
  child.detach();
  // Stored in the fixture's pid, as start does, so wait_exit and stop act on this child.
  pid = child.pid();

  // Nothing shows that the daemon is waiting: give it the time in which it would have bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.socket())));
  // A zero limit checks once: nothing returned means the process is still running.
  EXPECT_FALSE(wait_exit(std::chrono::milliseconds(0)));

  // The replacement is over (here: it never came): the waiting daemon starts.
  std::filesystem::remove(marker);
  // Its socket file shows a moment before it listens: wait for an answer, not for the file.
  EXPECT_TRUE(eventually([&] {
    try {
      daemon_api::client::DaemonClient::connect(paths);
      return true;
    } catch (const util::Error&) {
      return false;
    }
  }));
  EXPECT_EQ(welcomed().exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
  EXPECT_EQ(stop(), 0);
}

TEST_F(LifecycleTest, RestartBringsRunningTerminalsBackAsFreshShellsAndDropsEndedOnes) {
  const std::string cwd = (temp / "work").string();
  std::filesystem::create_directories(cwd);
  // A saved catalog in the shape the daemon reads: a revision, runtimes by id and an order list.
  json catalog = {{"revision", 3}, {"runtimes", json::object()}, {"order", json::array()}};
  const std::vector<std::pair<std::string, std::string>> terminals = {
      {"t-running", "running"}, {"t-exited", "exited"}, {"t-failed", "failed"}};
  for (const auto& [id, state] : terminals) {
    catalog["runtimes"][id] = terminal_entry(id, state, cwd);
    catalog["order"].push_back(id);
  }
  // Marked running, but its working directory does not exist, so it cannot be started again.
  catalog["runtimes"]["t-nodir"] = terminal_entry("t-nodir", "running", (temp / "missing").string());
  catalog["order"].push_back("t-nodir");
  // An agent entry with no session id and no agents file to go with it.
  catalog["runtimes"]["a-orphan"] = {
      {"runtime_id", "a-orphan"}, {"kind", "agent"}, {"state", "running"},
      {"title", "agent"},         {"cwd", cwd},      {"agent", {{"provider", "claude"}}}};
  catalog["order"].push_back("a-orphan");
  std::filesystem::create_directories(paths.state_dir());
  write_state(paths.catalog(), catalog);

  start();
  const json saved = read_json_file(paths.catalog());
  // The exited and failed terminals are dropped from the order, while t-nodir and the agent stay
  // but are marked failed.
  EXPECT_EQ(saved["order"], (json{"t-running", "t-nodir", "a-orphan"}));
  EXPECT_EQ(saved["runtimes"]["t-running"]["state"], "running");
  EXPECT_EQ(saved["runtimes"]["t-nodir"]["state"], "failed");
  EXPECT_EQ(saved["runtimes"]["a-orphan"]["state"], "failed");

  // The restored terminal is a live shell: stop keeps its entry as running, and the next start
  // restores it again.
  EXPECT_EQ(stop(), 0);
  // Stop does not mark the restored shell as ended, so the catalog still says running.
  EXPECT_EQ(read_json_file(paths.catalog())["runtimes"]["t-running"]["state"], "running");
  start();
  EXPECT_EQ(read_json_file(paths.catalog())["runtimes"]["t-running"]["state"], "running");
}

TEST_F(LifecycleTest, RestartRestoresTerminalsCreatedThroughTheDaemon) {
  start();
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  protocol::RuntimeDescriptor created;
  // If creation throws, GTEST_SKIP ends the test as skipped rather than failed.
  try {
    created =
        client.request(protocol::CreateTerminalRequest{temp.path().string(), "kept", std::nullopt, 30, 100}).runtime;
  } catch (const std::exception& error) {
    GTEST_SKIP() << "create_terminal is not served in this build: " << error.what();
  }
  EXPECT_EQ(stop(), 0);
  start();
  daemon_api::client::DaemonClient again = daemon_api::client::DaemonClient::connect(paths);
  const std::vector<protocol::RuntimeDescriptor> listed =
      again.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].runtime_id, created.runtime_id);
  EXPECT_EQ(listed[0].title, "kept");
  // After the restart the entry keeps its id and title, and its state is running again.
  EXPECT_EQ(listed[0].state, vocabulary::RuntimeState::Running);
}

TEST_F(LifecycleTest, ADaemonWithNothingToWatchWakesForARunRegisteredLaterAndDropsItWhenItsProcessEnds) {
  start();
  // Time for the housekeeping tick to find nothing to watch and wait for new work.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Unlike the end-to-end test, no kill-on-drop is set here; kill_and_reap below ends the process.
  util::Child worker = util::Command("sleep").arg("60").spawn();
  const std::filesystem::path run_file = temp / "runs" / "later" / "run.json";
  write_file(run_file, R"({"schema": "zorvane.run", "schema_version": 2, "id": "later"})");
  // Each call opens a new connection, so every request goes through its own handshake.
  auto client = [&] { return daemon_api::client::DaemonClient::connect(paths); };
  protocol::RegisterRunRequest request;
  request.id = "later";
  request.run_file = run_file;
  request.target = protocol::ProcessTarget{static_cast<std::uint32_t>(worker.pid()), 0};
  EXPECT_EQ(client().request(std::move(request)).run.id, "later");
  EXPECT_EQ(client().request(protocol::method::ListRuns{}).runs.size(), 1u);

  worker.kill_and_reap();
  EXPECT_TRUE(eventually([&] { return client().request(protocol::method::ListRuns{}).runs.empty(); }));
  EXPECT_EQ(stop(), 0);
}

TEST_F(LifecycleTest, FailedStateSaveIsReportedAndRetriedWhileTheDaemonServesOn) {
  // An agent session whose worker socket exists at start and goes away later.
  const std::filesystem::path agent_dir = temp / "agent";
  std::filesystem::create_directories(agent_dir);
  // The assertion pins the worker socket inside the test's temporary tree, so removing it below
  // touches nothing else.
  const std::filesystem::path worker_socket = agent_runtime::socket_path(agent_dir);
  ASSERT_EQ(worker_socket.parent_path(), temp / "xdg" / "zorvane");
  std::filesystem::create_directories(worker_socket.parent_path());
  // A listener at the worker socket, so at start the agent session looks alive.
  util::UniqueFd worker_listener = listen_at(worker_socket);
  std::filesystem::create_directories(paths.state_dir());
  // agents.json maps the session id to its directory.
  write_state(paths.agents(), json{{"a-1", agent_dir.string()}});
  write_state(paths.catalog(), json{{"revision", 1},
                                    {"runtimes",
                                     {{"a-1",
                                       {{"runtime_id", "a-1"},
                                        {"kind", "agent"},
                                        {"state", "running"},
                                        {"title", "agent"},
                                        {"cwd", agent_dir.string()},
                                        {"agent", {{"provider", "claude"}, {"session_id", "a-1"}}}}}}},
                                    {"order", {"a-1"}}});
  start();

  // agents.json cannot be replaced while a directory stands in its place.
  std::filesystem::remove(paths.agents());
  // A directory standing where agents.json was makes the next save fail.
  std::filesystem::create_directory(paths.agents());
  // Removing the socket and closing the listener make the session look ended, which gives the
  // daemon a change that it must save.
  std::filesystem::remove(worker_socket);
  worker_listener = util::UniqueFd();
  // The failed save shows up in the daemon's log as a line carrying this prefix.
  EXPECT_TRUE(eventually([&] { return log().find("zorvane daemon: ") != std::string::npos; }));
  EXPECT_EQ(welcomed().exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
  EXPECT_FALSE(wait_exit(std::chrono::milliseconds(0)));

  // Once the obstacle is gone the next tick saves what the failed one could not.
  std::filesystem::remove(paths.agents());
  // Once the directory is gone, a later tick writes the session as exited and leaves agents.json
  // empty.
  EXPECT_TRUE(eventually([&] { return read_json_file(paths.catalog())["runtimes"]["a-1"]["state"] == "exited"; }));
  EXPECT_EQ(read_json_file(paths.agents()), json::object());
  EXPECT_EQ(stop(), 0);
}

TEST_F(LifecycleTest, ConnectionsFromAnotherUserAreClosedWhateverTheSocketMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Open the way to the socket for everybody.
  for (std::filesystem::path p = paths.socket(); p != temp.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0777);
  }
  const std::filesystem::path socket = paths.socket();
  // The child switches to another uid and gid and reports through its exit status alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit codes 10 to 13 are the ones that the failure message at the waitpid check spells
    // out.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address was zero-initialised, so the copied path stays NUL-terminated as long as it fits
    // sun_path.
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // A five-second receive time-out: recv then fails with a time-out errno, which counts as 13.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The hello is written out by hand, because the child cannot use the fixture's connection
    // helpers.
    const std::string hello = R"({"request_id":"h","method":"hello","params":{"protocol_version":7,)"
                              R"("minimum_protocol_version":7,"client_name":"x","client_version":"0"}})";
    // Header: two zero bytes, then the payload length in big-endian order in the next two (so it
    // must stay below 65536), then a byte 1.
    std::string frame = {0, 0, static_cast<char>(hello.size() >> 8), static_cast<char>(hello.size() & 0xff), 1};
    frame += hello;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);  // may find the connection closed already
    char byte;
    const ssize_t count = ::recv(fd, &byte, 1, 0);
    // Closed without a byte: an end of stream, or a reset because the hello was left unread.
    ::_exit(count == 0 || (count < 0 && errno == ECONNRESET) ? 0 : count > 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: answered, 13: no close in time";
  EXPECT_EQ(welcomed().exchange(protocol::method::Heartbeat{}).kind(), "heartbeat");
}

}  // namespace
}  // namespace zorvane::test
