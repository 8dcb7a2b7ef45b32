#include "daemon_sandbox.hpp"

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace zorvane::bench {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

DaemonSandbox::DaemonSandbox() {
  const std::filesystem::path& root = root_.path();
  std::filesystem::create_directories(root / "home");
  ::setenv("ZORVANE_DAEMON_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("ZORVANE_DAEMON_STATE_DIR", (root / "state").c_str(), 1);
  ::setenv("ZORVANE_HOME", (root / "home").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "xdg").c_str(), 1);
  // A plain shell whose login profile is quick and quiet.
  ::setenv("SHELL", "/bin/sh", 1);
  // Otherwise the client would talk to an agent control socket instead of this daemon.
  ::unsetenv("ZORVANE_AGENT_CONTROL_SOCKET");
  ::unsetenv("ZORVANE_AGENT_CONTROL_TOKEN");
  ::unsetenv("ZORVANE_AGENT_CONTROL_TOKEN_FILE");
  ::unsetenv("ZORVANE_TEST_HANDOFF_FAIL");
  paths_.emplace(daemon_api::paths::DaemonPaths::discover());
  // ZORVANE_BENCH_EXECUTABLE runs another build's daemon (a before-and-after comparison).
  const char* executable = std::getenv("ZORVANE_BENCH_EXECUTABLE");
  status_ = daemon_api::client::ensure_with_executable(*paths_, executable ? executable : ZORVANE_BIN_PATH);
}

DaemonSandbox::~DaemonSandbox() {
  try {
    daemon_api::client::DaemonClient::connect(*paths_).request(
        daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}});
  } catch (const std::exception&) {
  }
  // The daemon saves its catalogues after answering; let it finish before the files go. It is
  // this process's child: reap it, or it would linger as a zombie.
  const auto pid = static_cast<pid_t>(status_.pid);
  for (int i = 0; i < 500 && pid > 0; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorvane::bench
