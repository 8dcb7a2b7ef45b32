#include "daemon_api/client/daemon_client.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/protocol/frame_decoder.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

namespace zorvane::daemon_api::client {

namespace {

using protocol::RequestBody;

// Bounds the sending of a request by the deadline (none: no bound): a send that cannot finish
// before it fails. The socket's send timeout counts from the start of each send call; a request
// is one call.
void bound_sending(int fd, std::optional<Clock::time_point> deadline) {
  const auto left = deadline ? std::max(std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()),
                                        std::chrono::microseconds(1))
                             : std::chrono::microseconds(0);
  const timeval timeout{static_cast<time_t>(left.count() / 1'000'000),
                        static_cast<suseconds_t>(left.count() % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    throw util::Error("failed to bound the daemon request: " + util::os_error_text(errno));
  }
}

struct TimedOut {};

// One answer; nothing at a clean end of the stream. Without a deadline a blocking read; with one,
// each wait for bytes ends at it (TimedOut). Throws ProtocolError.
std::optional<protocol::Response> read_answer(int fd, std::optional<Clock::time_point> deadline) {
  if (!deadline) return protocol::read_json<protocol::Response>(fd);
  protocol::FrameDecoder decoder = protocol::FrameDecoder::frame_by_frame();
  for (;;) {
    if (std::optional<protocol::Frame> frame = decoder.next()) {
      return protocol::detail::decode_json_frame<protocol::Response>(*frame);
    }
    const std::span<char> space = decoder.space();
    std::size_t count = 0;
    try {
      if (!util::readable_before(fd, *deadline)) throw TimedOut{};
      count = util::read_some(fd, space.data(), space.size());
    } catch (const util::IoError& error) {
      throw protocol::ProtocolError::io(error);
    }
    if (count == 0) {
      decoder.finish();
      return std::nullopt;
    }
    decoder.commit(count);
  }
}

protocol::Hello current_hello() {
  return protocol::Hello::current(std::string(kClientName), std::string(kClientVersion));
}

}  // namespace

StreamTarget daemon_stream_target(const paths::DaemonPaths& paths) {
  if (!agent_control_configured()) return StreamTarget{paths.socket(), current_hello(), false};
  // Scoped: the agent's capability decides what reaches the daemon; never fall back to it, even
  // when the variable names no socket.
  std::optional<AgentControlEndpoint> endpoint = agent_control_endpoint();
  if (!endpoint) throw util::Error("ZORVANE_AGENT_CONTROL_SOCKET does not name an agent control socket");
  StreamTarget target{std::move(endpoint->socket), current_hello(), true};
  target.hello.auth_token = std::move(endpoint->token);
  return target;
}

util::Error connect_failure(const StreamTarget& target, const util::IoError& error) {
  const bool timed_out = error.kind() == util::IoErrorKind::TimedOut;
  if (target.scoped) {
    return util::Error(timed_out ? std::string("timed out connecting to agent control socket")
                                 : "failed to connect to agent control socket " + target.socket.string() + ": " +
                                       error.what());
  }
  return util::Error(timed_out ? std::string("timed out connecting to daemon")
                               : std::string("failed to connect to daemon: ") + error.what());
}

DaemonClient DaemonClient::connect(const paths::DaemonPaths& paths) { return connect(paths, std::nullopt); }

DaemonClient DaemonClient::connect(const paths::DaemonPaths& paths, std::optional<Clock::time_point> answer_deadline) {
  StreamTarget target = daemon_stream_target(paths);
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  util::UniqueFd stream;
  try {
    if (target.scoped) {
      stream = connect_unix(target.socket, deadline);
    } else {
      stream = connect_unix_direct(target.socket, deadline);
      require_peer_is_current_user(stream.get());
    }
  } catch (const util::IoError& error) {
    throw connect_failure(target, error);
  }
  return connect_stream(std::move(stream), std::move(target.hello), target.scoped, answer_deadline);
}

DaemonClient DaemonClient::connect_stream(util::UniqueFd stream, protocol::Hello hello, bool scoped,
                                          std::optional<Clock::time_point> answer_deadline) {
  DaemonClient client(std::move(stream), scoped, answer_deadline);
  client.welcome_ = client.request(std::move(hello));
  return client;
}

protocol::ResponseBody DaemonClient::exchange(RequestBody body) {
  if (!stream_) {
    throw util::Error("daemon closed the connection");
  }
  const protocol::Request request{protocol::new_request_id(), std::move(body)};
  // No watcher thread: the send is bounded by the socket's timeout, each wait for the answer by
  // a poll. Set also without a deadline: one set before may have been lifted since.
  bound_sending(stream_.get(), answer_deadline_);
  std::optional<protocol::Response> response;
  try {
    protocol::write_json(stream_.get(), request);
    response = read_answer(stream_.get(), answer_deadline_);
  } catch (const protocol::ProtocolError& error) {
    // A send that its timeout stopped fails at the deadline.
    if (!answer_deadline_ || Clock::now() < *answer_deadline_) throw util::Error(error.what());
    stream_ = util::UniqueFd();
    throw util::Error("timed out waiting for the daemon to answer");
  } catch (const TimedOut&) {
    // Nothing more may be read from a stream whose answer is late: it would be taken for the
    // next request's.
    stream_ = util::UniqueFd();
    throw util::Error("timed out waiting for the daemon to answer");
  }
  if (!response) {
    throw util::Error("daemon closed the connection");
  }
  if (response->request_id != request.request_id) {
    throw util::Error("daemon response identity mismatch");
  }
  return std::move(response->body);
}

TerminalConnection DaemonClient::attach_terminal(protocol::AttachTerminalRequest request) && {
  // The client is used up whatever happens; a failure closes the connection with it.
  DaemonClient client = std::move(*this);
  if (client.scoped_) {
    throw util::Error("terminal attachment is not available through the agent control capability");
  }
  const bool read_only = request.read_only;
  protocol::AttachTerminalResponse answer = client.request(std::move(request));
  return TerminalConnection{std::move(client.stream_), std::move(answer.runtime), read_only, answer.replay_reset};
}

}  // namespace zorvane::daemon_api::client
