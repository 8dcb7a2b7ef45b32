// A small daemon for the launcher's integration tests: started as `<exe> daemon serve`, it binds
// the socket of the paths its environment names and answers hello, status and stop.
// ZORVANE_STAND_IN_MODE picks a misbehaviour: "exit1" fails at once, "hang" never listens,
// "silent" listens but never answers. ZORVANE_STAND_IN_PID_FILE receives its process id.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/paths/daemon_paths.hpp"
#include "daemon/protocol/envelope.hpp"
#include "daemon/protocol/frame_json.hpp"
#include "util/fd.hpp"
#include "util/uuid.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::daemon;

// Made once per process, so every welcome and status answer from this process carries the same
// daemon id.
const std::string kDaemonId = util::new_uuid();

// Serves one accepted connection until no further request is read: the first request must be a
// hello, a status answer gives this process's id, and a request to stop the daemon ends the whole
// process; anything else gets an unsupported_request error.
void serve(util::UniqueFd connection, const std::filesystem::path& socket_path) {
  try {
    bool greeted = false;
    while (std::optional<protocol::Request> request = protocol::read_json<protocol::Request>(connection.get())) {
      protocol::Response response{request->request_id, protocol::ErrorResponse{"unsupported_request", "unsupported"}};
      bool stop = false;
      // The greeting is tracked per connection, so each new connection must say hello again.
      if (!greeted) {
        if (!std::holds_alternative<protocol::Hello>(request->body)) {
          response.body = protocol::ErrorResponse{"handshake_required", "hello must be the first request"};
        } else {
          greeted = true;
          response.body = protocol::Welcome{7, kDaemonId, ZORVANE_VERSION, {"run_catalog", "unix_terminals"}};
        }
      } else if (std::holds_alternative<protocol::method::Status>(request->body)) {
        response.body = protocol::StatusResponse{kDaemonId, ZORVANE_VERSION, static_cast<std::uint32_t>(::getpid()), 0, {}};
      } else if (const auto* stop_request = std::get_if<protocol::StopRequest>(&request->body);
                 stop_request && std::holds_alternative<protocol::StopDaemon>(stop_request->target)) {
        response.body = protocol::StopResponse{true};
        stop = true;
      }
      // The answer is written before stopping, so the client gets the StopResponse ahead of the
      // process exit.
      protocol::write_json(connection.get(), response);
      if (stop) {
        ::unlink(socket_path.c_str());
        // _Exit ends the process at once, together with the detached connection threads, and runs
        // no exit handlers.
        std::_Exit(0);
      }
    }
  } catch (const std::exception& error) {
    // A failed connection only logs; the listener and the other connections keep running.
    std::fprintf(stderr, "stand-in connection failed: %s\n", error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "daemon") != 0 || std::strcmp(argv[2], "serve") != 0) {
    std::fprintf(stderr, "usage: stand-in daemon serve\n");
    return 2;
  }
  // readlink does not terminate its result; the zeroed buffer and the size less one keep a
  // terminator in place.
  char stdin_target[256] = {};
  (void)!::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
  std::printf("stand-in stdout pid=%d pgid=%d stdin=%s\n", ::getpid(), ::getpgid(0), stdin_target);
  // Flushed at once so the line is written even in the hang mode, which never returns from main.
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in stderr pid=%d\n", ::getpid());
  if (const char* pid_file = std::getenv("ZORVANE_STAND_IN_PID_FILE")) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  // An unset variable means no misbehaviour.
  const std::string mode = std::getenv("ZORVANE_STAND_IN_MODE") ? std::getenv("ZORVANE_STAND_IN_MODE") : "";
  if (mode == "exit1") {
    return 1;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  try {
    const paths::DaemonPaths paths = paths::DaemonPaths::discover();
    paths.prepare();
    paths.prepare_socket_directory();
    const std::filesystem::path socket_path = paths.socket();
    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    // A failed bind, such as when the socket path already exists, is reported as another daemon
    // listening.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
      std::fprintf(stderr, "daemon is already listening\n");
      return 1;
    }
    for (;;) {
      util::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept is simply retried.
      if (!connection) {
        continue;
      }
      if (mode == "silent") {
        // The silent mode keeps the connection open on a thread that never reads it, so a client
        // waits for an answer that never comes.
        std::thread([held = std::move(connection)]() mutable { for (;;) ::pause(); }).detach();
        continue;
      }
      std::thread(serve, std::move(connection), socket_path).detach();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stand-in failed: %s\n", error.what());
    return 1;
  }
}
