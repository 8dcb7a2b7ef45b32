// `sandbox-port --port PORT --socket PATH -- PROGRAM ARGS...` (hidden): run inside a sandboxed
// agent's network namespace. Serves 127.0.0.1:PORT there, each connection forwarded to the Unix
// socket PATH (the agent's world capability proxy on the host), then becomes PROGRAM once the
// port listens. The relay is a child that ends with the program.
#include "cli/commands/sandbox_port.hpp"

#include "agent_control/relay/tcp_to_unix_relay.hpp"
#include "cli/command.hpp"
#include "sandbox/network.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace zorvane::cli::commands {

namespace sandbox_port_cmd {
namespace {

args::Command spec() {
  return hidden(command(
      std::string(sandbox::kPortCommand), "",
      {u16(args::Arg::option("port", "PORT")).as_required(), path(args::Arg::option("socket", "PATH")).as_required(),
       text(args::Arg::trailing("command", "COMMAND"))}));
}

// The relay's process: listens, says so on `ready`, and serves until the program ends.
[[noreturn]] void serve(const SandboxPortArgs& args, int ready, pid_t program) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != program) ::_exit(0);
  try {
    const agent_control::relay::TcpToUnixRelay relay = agent_control::relay::TcpToUnixRelay::start(
        std::filesystem::path(args.socket).parent_path(), args.socket, args.port);
    util::write_all(ready, "1");
    ::close(ready);
    for (;;) ::pause();
  } catch (const error::Error& error) {
    std::cerr << "Error: failed to serve the world proxy port " << args.port << " in the sandbox: " << error.what()
              << std::endl;
  }
  ::_exit(1);
}

int run(SandboxPortArgs& args) {
  if (args.command.empty()) {
    std::cerr << "Error: no command to run" << std::endl;
    return 2;
  }
  try {
    auto [ready_read, ready_write] = util::make_pipe();
    const pid_t program = ::getpid();
    const pid_t relay = ::fork();
    if (relay < 0) throw util::IoError::last_os_error();
    if (relay == 0) {
      ready_read.reset();
      serve(args, ready_write.get(), program);
    }
    ready_write.reset();
    pollfd waiting{ready_read.get(), POLLIN, 0};
    const int limit_ms = static_cast<int>(std::chrono::milliseconds(sandbox::kNetworkReadyLimit).count());
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, limit_ms);
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    if (ready <= 0 || util::read_some(ready_read.get(), &byte, 1) != 1) {
      ::kill(relay, SIGKILL);
      if (ready == 0) std::cerr << "Error: the world proxy port did not open in time" << std::endl;
      return 1;
    }
  } catch (const error::Error& error) {
    std::cerr << "Error: failed to start the sandbox's world proxy relay: " << error.what() << std::endl;
    return 1;
  }
  std::vector<char*> argv;
  for (std::string& word : args.command) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv.front(), argv.data());
  std::cerr << "Error: failed to start " << args.command.front() << ": " << util::os_error_text(errno) << std::endl;
  return 127;
}

Invocation read(args::Matches& m) {
  return Invocation(SandboxPortArgs{read_u16(m, "port"), required(m, "socket"), m.take_all("command")}, run);
}

}  // namespace
}  // namespace sandbox_port_cmd

extern const CommandDef sandbox_port_command{sandbox_port_cmd::spec, sandbox_port_cmd::read};

}  // namespace zorvane::cli::commands
