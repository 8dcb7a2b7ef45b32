#pragma once

// A daemon state with real terminals (a quiet /bin/sh in a temporary home), and a client end of
// a socket pair through which a test talks to a terminal stream the way an attach client does.
// Every wait has a deadline.

#include "daemon/server/handlers.hpp"
#include "daemon/terminal/runtime.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/frame.hpp"
#include "run_handlers_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::server::test {

inline constexpr std::chrono::seconds kDeadline{20};

// One frame as the client received it.
struct Received {
  daemon_api::protocol::FrameKind kind;
  std::string payload;
  // Decoded for JSON frames.
  std::optional<daemon_api::protocol::Response> response;

  bool is(std::string_view request_id) const { return response && response->request_id == request_id; }
  bool bytes() const { return kind == daemon_api::protocol::FrameKind::TerminalBytes; }
  bool screen() const { return kind == daemon_api::protocol::FrameKind::TerminalScreen; }
};

// The client side of a connection.
class StreamClient {
 public:
  explicit StreamClient(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next frame, or none when the daemon closed the connection. Throws on time-out.
  std::optional<Received> next(std::chrono::milliseconds limit = kDeadline);
  // The next frame, which must exist. Throws on time-out or end of stream.
  Received expect(std::chrono::milliseconds limit = kDeadline);
  // Frames until one satisfies the predicate (included). Throws on time-out or end of stream.
  std::vector<Received> until(const std::function<bool(const Received&)>& done,
                              std::chrono::milliseconds limit = kDeadline);
  // Frames until the terminal bytes received since the call contain the text.
  std::vector<Received> until_output(std::string_view text, std::chrono::milliseconds limit = kDeadline);
  // True when the daemon closes the connection within the limit, skipping frames.
  bool closes(std::chrono::milliseconds limit = kDeadline);

  void send(daemon_api::protocol::RequestId id, daemon_api::protocol::RequestBody body);
  void send_frame(daemon_api::protocol::FrameKind kind, std::string_view payload);
  void type(std::string_view bytes) { send_frame(daemon_api::protocol::FrameKind::TerminalBytes, bytes); }
  void close() { fd_.reset(); }

 private:
  util::UniqueFd fd_;
};

struct Attachment {
  std::unique_ptr<StreamClient> client;
  // What serve_terminal_stream returned.
  std::future<std::optional<std::string>> result;

  // The stream's result, waiting at most the deadline.
  std::optional<std::string> finish();
};

class TerminalStreamFixture : public RunHandlersFixture {
 protected:
  TerminalStreamFixture();
  ~TerminalStreamFixture() override;

  // Opens the state (see RunHandlersFixture::open).
  void SetUp() override { open(); }

  daemon_api::protocol::RuntimeDescriptor create_terminal(std::optional<std::string> command = std::nullopt,
                                                          std::uint16_t rows = 24, std::uint16_t cols = 80);
  std::shared_ptr<terminal::TerminalRuntime> terminal(const std::string& runtime_id);
  std::optional<daemon_api::protocol::RuntimeDescriptor> descriptor(const std::string& runtime_id);
  std::vector<daemon_api::protocol::RuntimeDescriptor> runtimes();
  void insert_descriptor(daemon_api::protocol::RuntimeDescriptor descriptor);

  // Starts serve_terminal_stream on the daemon end of a new socket pair.
  Attachment attach(daemon_api::protocol::AttachTerminalRequest request,
                    daemon_api::protocol::RequestId request_id = "attach-1");
  static daemon_api::protocol::AttachTerminalRequest request(const std::string& runtime_id,
                                                             daemon_api::protocol::TerminalPresentation presentation,
                                                             bool read_only = false);

  // The next event the daemon's terminals sent, or none in time.
  std::optional<terminal::TerminalEvent> next_event(std::chrono::milliseconds limit = kDeadline);

 private:
  zorvane::test::ScopedEnv environment_;
  std::vector<std::shared_ptr<terminal::TerminalRuntime>> started_;
};

// A client of the daemon listening at `socket`, welcomed by it: streams through the real daemon.
std::unique_ptr<StreamClient> welcomed_stream(const std::filesystem::path& socket);
// A welcomed client that has asked to attach to the terminal (request id "attach-1").
std::unique_ptr<StreamClient> attached_stream(const std::filesystem::path& socket, const std::string& runtime_id,
                                              daemon_api::protocol::TerminalPresentation presentation, bool read_only,
                                              std::optional<std::uint64_t> after_sequence = std::nullopt);

// The sequence of a "terminal-output" announcement.
std::uint64_t announced_sequence(const Received& frame);
// The terminal bytes among the frames, concatenated.
std::string output_of(const std::vector<Received>& frames);

}  // namespace zorvane::daemon::server::test
