/*
 * Runs one fake daemon connection over a Unix socket pair: the constructor starts serve on one end
 * in a thread, then hands the other end to a DaemonClient whose hello that thread answers with a
 * fixed Welcome. serve records every request but the hello and answers it from the map, or stops
 * at close_on. Resetting the client closes its end, which ends the read loop, so both the
 * destructor and requests() reset it before joining, and requests_ is read only after the join.
 */
#include "fake_daemon.hpp"

#include <sys/socket.h>

#include <stdexcept>

#include "daemon/protocol/frame_json.hpp"

namespace zorvane::test {

namespace protocol = daemon::protocol;

FakeDaemon::FakeDaemon(Answers answers, std::optional<std::string> close_on)
    : answers_(std::move(answers)), close_on_(std::move(close_on)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  util::UniqueFd mine(fds[0]);
  util::UniqueFd theirs(fds[1]);
  thread_ = std::thread([this, connection = std::move(theirs)]() mutable { serve(std::move(connection)); });
  client_.emplace(daemon::client::DaemonClient::connect_stream(
      std::move(mine), protocol::Hello::current("zorvane-cli", "0.1.3"), false));
}

FakeDaemon::~FakeDaemon() {
  client_.reset();
  if (thread_.joinable()) thread_.join();
}

std::vector<protocol::Request> FakeDaemon::requests() {
  client_.reset();
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void FakeDaemon::serve(util::UniqueFd connection) {
  try {
    while (auto request = protocol::read_json<protocol::Request>(connection.get())) {
      const std::string method(request->method());
      if (method == "hello") {
        protocol::write_json(connection.get(),
                             protocol::Response{request->request_id, protocol::Welcome{7, "daemon-1", "0.1.3", {}}});
        continue;
      }
      requests_.push_back(*request);
      // A close_on request is still recorded but never answered; returning drops the thread's end,
      // so the client sees the connection closed.
      if (close_on_ == method) return;
      const auto answer = answers_.find(method);
      protocol::write_json(connection.get(),
                           answer != answers_.end()
                               ? protocol::Response{request->request_id, answer->second}
                               : protocol::Response::error(request->request_id, "unsupported_request", "no answer"));
    }
  } catch (const std::exception&) {
    // The client went away mid-frame; the test looks at what it got.
  }
}

}  // namespace zorvane::test
