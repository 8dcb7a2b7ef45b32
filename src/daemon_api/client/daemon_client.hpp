#pragma once

#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon_api::client {

// What every connection says about itself in its hello.
inline constexpr std::string_view kClientName = "zorvane-cli";
inline constexpr std::string_view kClientVersion = ZORVANE_VERSION;
// The socket connect, alias handling included; the exchanges after it have no time-out.
inline constexpr std::chrono::seconds kConnectTimeout{2};

// A connection taken over by attach_terminal: it now carries the terminal stream.
struct TerminalConnection {
  util::UniqueFd stream;
  protocol::RuntimeDescriptor runtime;
  // As the caller asked for it; the answer's own flag is not used.
  bool read_only = false;
  bool replay_reset = false;

  util::UniqueFd into_inner() && { return std::move(stream); }
};

// Where a client connects and the hello it opens with: the agent control socket with the agent's
// token when the environment has ZORVANE_AGENT_CONTROL_SOCKET (scoped), else the daemon socket,
// which must be served by this user. Throws the agent control variables' errors
// (agent_control.hpp), and "ZORVANE_AGENT_CONTROL_SOCKET does not name an agent control socket"
// when the variable is there but names none.
struct StreamTarget {
  std::filesystem::path socket;
  protocol::Hello hello;
  bool scoped = false;
};
StreamTarget daemon_stream_target(const paths::DaemonPaths& paths);

// The failure of a connect to the target, as DaemonClient::connect reports it.
util::Error connect_failure(const StreamTarget& target, const util::IoError& error);

// One handshaken connection to the daemon, or to the agent control socket when the environment
// names one (see agent_control.hpp); then never to the daemon socket. Requests go strictly one
// at a time; concurrent work uses separate clients. Blocking. Every failure is a util::Error
// whose text is meant for people; none ends the process.
class DaemonClient {
 public:
  // Connects (2 s at most) and exchanges hello and welcome. Never starts a daemon. Failures:
  //   "timed out connecting to daemon", "failed to connect to daemon: {}",
  //   "timed out connecting to agent control socket",
  //   "failed to connect to agent control socket {path}: {}",
  // the agent control variables' errors, and those of the handshake (connect_stream).
  // The daemon socket must be served by the same user as this process.
  static DaemonClient connect(const paths::DaemonPaths& paths);

  // As connect, but every exchange of the client (the handshake included) must be answered
  // before `answer_deadline`: "timed out waiting for the daemon to answer" otherwise.
  static DaemonClient connect(const paths::DaemonPaths& paths, std::optional<Clock::time_point> answer_deadline);

  // The handshake on a connected stream. An "error" answer fails with its message, another kind
  // with "daemon returned an invalid handshake response"; the stream is closed on failure.
  static DaemonClient connect_stream(util::UniqueFd stream, protocol::Hello hello, bool scoped,
                                     std::optional<Clock::time_point> answer_deadline = std::nullopt);

  DaemonClient(DaemonClient&&) noexcept = default;
  DaemonClient& operator=(DaemonClient&&) noexcept = default;

  // Sends one request in a fresh envelope and returns its answer of any kind ("error" included).
  // Failures: "daemon closed the connection", "daemon response identity mismatch", or the
  // protocol error's text.
  protocol::ResponseBody exchange(protocol::RequestBody body);

  // Sends one request and returns the record of its kind's answer (R::Answer). An "error"
  // answer fails with its message alone, an answer of another kind with R::kInvalidAnswer; other
  // failures are those of exchange. Send a kind as `client.request(XRequest{...})`: a request
  // needs no method of its own here.
  template <protocol::RequestKind R>
  typename R::Answer request(R params) {
    return expect_answer<R>(exchange(std::move(params)));
  }

  // Consumes the client. A scoped client sends nothing and fails with "terminal attachment is not
  // available through the agent control capability".
  TerminalConnection attach_terminal(protocol::AttachTerminalRequest request) &&;

  const protocol::Welcome& welcome() const { return welcome_; }
  bool scoped() const { return scoped_; }
  int native_handle() const { return stream_.get(); }
  void set_answer_deadline(std::optional<Clock::time_point> deadline) { answer_deadline_ = deadline; }

 private:
  DaemonClient(util::UniqueFd stream, bool scoped, std::optional<Clock::time_point> answer_deadline)
      : stream_(std::move(stream)), scoped_(scoped), answer_deadline_(answer_deadline) {}

  util::UniqueFd stream_;
  protocol::Welcome welcome_;
  bool scoped_ = false;
  std::optional<Clock::time_point> answer_deadline_;
};

}  // namespace zorvane::daemon_api::client
