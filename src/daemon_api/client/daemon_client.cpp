#include "daemon_api/client/daemon_client.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "util/error.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvane::daemon_api::client {

namespace {

using protocol::RequestBody;

// Shuts the connection down when the deadline passes before finish(), so that a blocked read or
// write returns. Does nothing without a deadline.
class ShutdownAtDeadline {
 public:
  ShutdownAtDeadline(int fd, std::optional<Clock::time_point> deadline) {
    if (!deadline) {
      return;
    }
    watcher_ = std::thread([this, fd, until = *deadline] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_until(lock, until, [this] { return done_; })) {
        fired_ = true;
        ::shutdown(fd, SHUT_RDWR);
      }
    });
  }
  ShutdownAtDeadline(const ShutdownAtDeadline&) = delete;
  ShutdownAtDeadline& operator=(const ShutdownAtDeadline&) = delete;
  ~ShutdownAtDeadline() { finish(); }

  // Stops watching; true when the deadline had passed and the connection was shut down.
  bool finish() {
    if (watcher_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      done_changed_.notify_one();
      watcher_.join();
    }
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread watcher_;
};

protocol::Hello current_hello() {
  return protocol::Hello::current(std::string(kClientName), std::string(kClientVersion));
}

}  // namespace

StreamTarget daemon_stream_target(const paths::DaemonPaths& paths) {
  if (std::optional<AgentControlEndpoint> endpoint = agent_control_endpoint()) {
    // Scoped: the agent's capability decides what reaches the daemon; never fall back to it.
    StreamTarget target{std::move(endpoint->socket), current_hello(), true};
    target.hello.auth_token = std::move(endpoint->token);
    return target;
  }
  return StreamTarget{paths.socket(), current_hello(), false};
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
  ShutdownAtDeadline watch(stream_.get(), answer_deadline_);
  std::optional<protocol::Response> response;
  try {
    protocol::write_json(stream_.get(), request);
    response = protocol::read_json<protocol::Response>(stream_.get());
  } catch (const protocol::ProtocolError& error) {
    if (watch.finish()) {
      throw util::Error("timed out waiting for the daemon to answer");
    }
    throw util::Error(error.what());
  }
  if (watch.finish()) {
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

protocol::StatusResponse DaemonClient::status() { return request(protocol::method::Status{}); }

std::vector<protocol::RuntimeDescriptor> DaemonClient::list_runtimes() {
  return request(protocol::method::ListRuntimes{}).runtimes;
}

protocol::ListRunsResponse DaemonClient::list_runs() { return request(protocol::method::ListRuns{}); }

protocol::RuntimeDescriptor DaemonClient::create_terminal(protocol::CreateTerminalRequest request) {
  return this->request(std::move(request)).runtime;
}

bool DaemonClient::stop_runtime(std::string runtime_id) {
  return request(protocol::StopRequest{protocol::StopRuntime{std::move(runtime_id)}}).stopped;
}

bool DaemonClient::stop_daemon() { return request(protocol::StopRequest{protocol::StopDaemon{}}).stopped; }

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
