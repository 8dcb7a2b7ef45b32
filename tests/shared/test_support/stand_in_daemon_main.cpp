// The stand-in daemon as a process, for the launcher's integration tests: started as
// `<exe> daemon serve`, it listens at the socket of the paths its environment names and answers
// hello, status and stop (after which it exits). ZORVANE_STAND_IN_MODE picks a misbehaviour:
// "exit1" fails at once, "hang" never listens, "silent" listens but never answers.
// ZORVANE_STAND_IN_PID_FILE receives its process id.

#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "util/uuid.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace zorvane;
namespace protocol = daemon_api::protocol;

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "daemon") != 0 || std::strcmp(argv[2], "serve") != 0) {
    std::fprintf(stderr, "usage: stand-in daemon serve\n");
    return 2;
  }
  char stdin_target[256] = {};
  (void)!::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
  std::printf("stand-in stdout pid=%d pgid=%d stdin=%s\n", ::getpid(), ::getpgid(0), stdin_target);
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in stderr pid=%d\n", ::getpid());
  if (const char* pid_file = std::getenv("ZORVANE_STAND_IN_PID_FILE")) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  const std::string mode = std::getenv("ZORVANE_STAND_IN_MODE") ? std::getenv("ZORVANE_STAND_IN_MODE") : "";
  if (mode == "exit1") {
    return 1;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  try {
    const daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::discover();
    paths.prepare();
    paths.prepare_socket_directory();
    const std::filesystem::path socket = paths.socket();
    const std::string daemon_id = util::new_uuid();
    test::StandInDaemon::Script script;
    script.answers = {
        {"hello", protocol::Welcome{7, daemon_id, ZORVANE_VERSION, {"run_catalog", "unix_terminals"}}},
        {"status", protocol::StatusResponse{daemon_id, ZORVANE_VERSION, static_cast<std::uint32_t>(::getpid()), 0, {}}},
        {"stop", protocol::StopResponse{true}},
    };
    script.after_answer = [socket](const protocol::Request& request) {
      const auto* stop = std::get_if<protocol::StopRequest>(&request.body);
      if (stop == nullptr || !std::holds_alternative<protocol::StopDaemon>(stop->target)) return;
      ::unlink(socket.c_str());
      std::_Exit(0);
    };
    if (mode == "silent") {
      script.handler = [](const protocol::Request&) -> std::optional<protocol::Response> {
        for (;;) ::pause();
      };
    }
    test::StandInDaemon daemon(std::move(script));
    daemon.listen(socket);
    for (;;) ::pause();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stand-in failed: %s\n", error.what());
    return 1;
  }
}
