#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/protocol/envelope.hpp"
#include "daemon/protocol/frame_json.hpp"
#include "util/fd.hpp"

namespace zorvane::test {

// The daemon's side of one connection, served on a thread: each request is handed to the handler,
// whose answer is written back; no answer closes the connection. The requests seen are kept.
class FakePeer {
 public:
  using Handler = std::function<std::optional<daemon::protocol::Response>(const daemon::protocol::Request&)>;

  FakePeer(util::UniqueFd connection, Handler handler)
      : thread_([this, connection = std::move(connection), handler = std::move(handler)]() mutable {
          try {
            while (auto request = daemon::protocol::read_json<daemon::protocol::Request>(connection.get())) {
              requests_.push_back(*request);
              std::optional<daemon::protocol::Response> response = handler(*request);
              if (!response) {
                return;
              }
              daemon::protocol::write_json(connection.get(), *response);
            }
          } catch (const std::exception&) {
            // The client went away mid-frame; the test looks at what it got.
          }
        }) {}
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer() { join(); }

  // Waits for the connection to end and returns the requests read from it.
  const std::vector<daemon::protocol::Request>& requests() {
    join();
    return requests_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<daemon::protocol::Request> requests_;
  std::thread thread_;
};

// Both ends of a connected stream socket pair.
inline std::pair<util::UniqueFd, util::UniqueFd> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// The answer a daemon gives to a hello.
inline daemon::protocol::Response welcome_for(const daemon::protocol::Request& request) {
  return {request.request_id, daemon::protocol::Welcome{7, "daemon-1", "0.1.3", {}}};
}

}  // namespace zorvane::test
