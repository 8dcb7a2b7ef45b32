#pragma once

// A real daemon (the built executable) for one test, in private temporary directories, started
// through the launcher, plus raw connections that can send what no client would.

#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/status.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvane::test {

// One connection to a Unix socket, read with a time-out so a silent peer fails the test instead of
// hanging it.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& socket,
                         std::chrono::milliseconds read_timeout = std::chrono::seconds(10));

  void send(const daemon_api::protocol::Request& request);
  void send_bytes(std::string_view bytes);
  // The next answer; nothing when the daemon closed the connection. Fails the test on a time-out.
  std::optional<daemon_api::protocol::Response> receive();
  // Sends hello with this version range and gives the answer.
  std::optional<daemon_api::protocol::Response> hello(std::uint16_t minimum, std::uint16_t maximum);
  // A request and its answer, after which the connection must still be usable.
  daemon_api::protocol::Response exchange(daemon_api::protocol::RequestBody body, const std::string& id = "req-1");

  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
};

class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture();
  ~DaemonFixture() override;

  // Starts the daemon (the given build of the executable) through the launcher and remembers its
  // pid.
  daemon_api::protocol::StatusResponse start(const std::filesystem::path& executable = zorvane::test::zorvane_bin());
  // Sends stop to the daemon and gives its exit status once it has ended.
  int stop();
  // The exit status of the daemon once it has ended by itself; nothing when it still runs after
  // the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A connection that has been welcomed.
  RawConnection welcomed();
  std::string log() const;

  TempDir temp;
  ScopedEnv env;
  daemon_api::paths::DaemonPaths paths;
  pid_t pid = -1;
};

}  // namespace zorvane::test
