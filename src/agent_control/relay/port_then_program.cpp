/*
 * Forks a relay process that serves the TCP port into the Unix socket and writes one byte on a
 * pipe once it listens; this process waits up to the limit for that byte and then becomes the
 * program through execvp. The relay dies with its parent through PR_SET_PDEATHSIG, so it lives
 * exactly as long as the program.
 */
#include "agent_control/relay/port_then_program.hpp"

#include "agent_control/relay/tcp_to_unix_relay.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace zorvane::agent_control::relay {

namespace {

// The relay's process: listens, says so on `ready`, and serves until the program ends.
[[noreturn]] void serve(std::uint16_t port, const std::filesystem::path& socket, int ready, pid_t program) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent already died before prctl took effect, no signal would ever come, so the relay
  // leaves at once.
  if (::getppid() != program) ::_exit(0);
  try {
    const TcpToUnixRelay relay = TcpToUnixRelay::start(socket.parent_path(), socket, port);
    // Written only once the relay listens, so readiness means connections can be taken.
    util::write_all(ready, "1");
    ::close(ready);
    // The relay's threads do the serving; the process only waits here until its parent's death
    // kills it.
    for (;;) ::pause();
  } catch (const error::Error& error) {
    std::cerr << "Error: failed to serve the world proxy port " << port << " in the sandbox: " << error.what()
              << std::endl;
  }
  ::_exit(1);
}

}  // namespace

int relay_port_then_exec(std::uint16_t port, const std::filesystem::path& socket, std::vector<std::string> command,
                         std::chrono::milliseconds ready_limit) {
  if (command.empty()) {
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
      serve(port, socket, ready_write.get(), program);
    }
    // Closing the parent's write end lets a relay that exits without writing show up as end of
    // file instead of a wait until the limit.
    ready_write.reset();
    const bool ready = util::readable_before(ready_read.get(), std::chrono::steady_clock::now() + ready_limit);
    char byte = 0;
    // Example: the relay fails to bind and exits 1; the pipe reaches end of file, `ready` is true
    // but the read returns 0, so the relay is killed and 1 returned without the timeout message,
    // since the relay printed its own.
    if (!ready || util::read_some(ready_read.get(), &byte, 1) != 1) {
      ::kill(relay, SIGKILL);
      if (!ready) std::cerr << "Error: the world proxy port did not open in time" << std::endl;
      return 1;
    }
  } catch (const error::Error& error) {
    std::cerr << "Error: failed to start the sandbox's world proxy relay: " << error.what() << std::endl;
    return 1;
  }
  std::vector<char*> argv;
  // `command` is owned by value, so these pointers stay valid until execvp.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv.front(), argv.data());
  std::cerr << "Error: failed to start " << command.front() << ": " << util::os_error_text(errno) << std::endl;
  // execvp returned, so it failed; the relay is not killed here and ends when this process exits.
  return 127;
}

}  // namespace zorvane::agent_control::relay
