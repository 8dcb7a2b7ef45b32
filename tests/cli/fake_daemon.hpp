#pragma once

// A stand-in daemon for one connection: a thread answering the real protocol records on one end of
// a socket pair, with a DaemonClient already handshaken on the other end.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client/daemon_client.hpp"
#include "daemon/protocol/envelope.hpp"
#include "support/error_of.hpp"

namespace zorvane::test {

class FakeDaemon {
 public:
  // Answers by request method ("status", "list_runtimes", ...). A method without an answer gets
  // an "unsupported_request" error; `close_on` ends the connection instead of answering it.
  using Answers = std::map<std::string, daemon::protocol::ResponseBody>;

  explicit FakeDaemon(Answers answers, std::optional<std::string> close_on = std::nullopt);
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  daemon::client::DaemonClient& client() { return *client_; }

  // The requests after the hello, once the client has closed its end.
  std::vector<daemon::protocol::Request> requests();

 private:
  void serve(util::UniqueFd connection);

  Answers answers_;
  std::optional<std::string> close_on_;
  std::vector<daemon::protocol::Request> requests_;
  std::thread thread_;
  std::optional<daemon::client::DaemonClient> client_;
};

}  // namespace zorvane::test
