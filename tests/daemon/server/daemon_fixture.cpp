/*
 * Lets tests talk to a real daemon process. RawConnection speaks the frame protocol over the
 * daemon's Unix socket, with a read timeout so a silent daemon cannot hang a test. DaemonFixture
 * points every daemon directory and related environment variable into the test's temp tree, then
 * starts the daemon through the client launcher. welcomed() opens a connection already past the
 * hello handshake at protocol version 7. The recorded pid is cleared once wait_exit() reaps the
 * process, so stop() and the destructor do not reap it twice.
 */
#include "daemon_fixture.hpp"

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "util/fs.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

namespace zorvane::test {

namespace protocol = daemon_api::protocol;

RawConnection::RawConnection(const std::filesystem::path& socket, std::chrono::milliseconds read_timeout)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The zeroed address leaves a terminating NUL after the copied path bytes.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  // A failed connect is recorded as a test failure, but construction still completes, so later
  // sends and reads fail instead.
  EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << socket << ": " << std::strerror(errno);
  timeval timeout{};
  // The timeout is split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  timeout.tv_sec = read_timeout.count() / 1000;
  timeout.tv_usec = (read_timeout.count() % 1000) * 1000;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void RawConnection::send(const protocol::Request& request) { protocol::write_json(fd_.get(), request); }

void RawConnection::send_bytes(std::string_view bytes) { util::write_all(fd_.get(), bytes); }

std::optional<protocol::Response> RawConnection::receive() {
  try {
    return protocol::read_json<protocol::Response>(fd_.get());
  } catch (const protocol::ProtocolError& error) {
    // A reset is the daemon closing on unread input: a close all the same.
    if (std::string(error.what()).find("(os error 104)") != std::string::npos) return std::nullopt;
    ADD_FAILURE() << "reading an answer failed: " << error.what();
    return std::nullopt;
  }
}

std::optional<protocol::Response> RawConnection::hello(std::uint16_t minimum, std::uint16_t maximum) {
  // Hello takes the maximum version before the minimum.
  send(protocol::Request{"hello-1", protocol::Hello{maximum, minimum, "server-test", "0", std::nullopt}});
  return receive();
}

protocol::Response RawConnection::exchange(protocol::RequestBody body, const std::string& id) {
  send(protocol::Request{id, std::move(body)});
  std::optional<protocol::Response> answer = receive();
  // A synthetic error answer is returned so callers can keep running after the recorded failure.
  if (!answer) {
    ADD_FAILURE() << "the daemon closed the connection";
    return protocol::Response::error(id, "closed", "closed");
  }
  EXPECT_EQ(answer->request_id, id);
  return *answer;
}

// Every daemon location points into the temp tree, and the agent-control and handoff-failure
// variables are cleared, so the host environment cannot change the daemon's behaviour.
DaemonFixture::DaemonFixture() : paths(daemon_api::paths::DaemonPaths::from_roots(temp / "run", temp / "state")) {
  // HOME too, so terminals' login shells skip the user's start-up files.
  env.set("ZORVANE_HOME", (temp / "home").string())
      .set("HOME", (temp / "home").string())
      .set("ZORVANE_DAEMON_RUNTIME_DIR", (temp / "run").string())
      .set("ZORVANE_DAEMON_STATE_DIR", (temp / "state").string())
      .set("XDG_RUNTIME_DIR", (temp / "xdg").string())
      .unset("ZORVANE_AGENT_CONTROL_SOCKET")
      .unset("ZORVANE_AGENT_CONTROL_TOKEN")
      .unset("ZORVANE_AGENT_CONTROL_TOKEN_FILE")
      .unset("ZORVANE_TEST_HANDOFF_FAIL");
}

DaemonFixture::~DaemonFixture() {
  // A zero-limit poll checks whether the daemon already exited. If not, it is killed and then
  // waited for with the default limit.
  if (pid > 0 && !wait_exit(std::chrono::milliseconds(0))) {
    ::kill(pid, SIGKILL);
    wait_exit();
  }
}

protocol::StatusResponse DaemonFixture::start(const std::filesystem::path& executable) {
  const protocol::StatusResponse status = daemon_api::client::ensure_with_executable(paths, executable);
  pid = static_cast<pid_t>(status.pid);
  return status;
}

int DaemonFixture::stop() {
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_TRUE(client.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}}).stopped);
  std::optional<int> status = wait_exit();
  EXPECT_TRUE(status.has_value()) << "the daemon did not exit";
  return status.value_or(-1);
}

std::optional<int> DaemonFixture::wait_exit(std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  int status = 0;
  pid_t reaped = 0;
  // waitpid with WNOHANG returns 0 while the child runs, so polling ends on reaping or on an error
  // (-1). On an error, pid stays set.
  eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; }, limit);
  if (reaped != pid) return std::nullopt;
  pid = -1;
  // A signal death maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RawConnection DaemonFixture::welcomed() {
  RawConnection connection(paths.socket());
  std::optional<protocol::Response> welcome = connection.hello(7, 7);
  EXPECT_TRUE(welcome && welcome->kind() == "welcome");
  return connection;
}

// An absent log reads as an empty string.
std::string DaemonFixture::log() const { return util::read_file_if_exists(paths.log()).value_or(""); }

}  // namespace zorvane::test
