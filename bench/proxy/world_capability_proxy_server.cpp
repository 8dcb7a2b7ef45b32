// A world capability proxy as a process, for capability_proxy.sh: forwards to TARGET_URL with the
// capability host "world", the session header "X-Session" and TOKEN_FILE, writes its port to
// PORT_FILE and serves until SIGTERM or SIGINT.
//
//   world_capability_proxy_server PORT_FILE TARGET_URL TOKEN_FILE

#include "proxy/world_capability_proxy.hpp"
#include "util/error.hpp"

#include <csignal>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: world_capability_proxy_server PORT_FILE TARGET_URL TOKEN_FILE\n";
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before the proxy's threads start, so that they inherit the mask and sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    zorvane::proxy::WorldCapabilityProxy proxy =
        zorvane::proxy::start_proxy({argv[2], "world", argv[3], "X-Session", {}});
    std::ofstream(argv[1]) << proxy.port() << "\n";
    int signal = 0;
    sigwait(&stops, &signal);
  } catch (const zorvane::util::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
