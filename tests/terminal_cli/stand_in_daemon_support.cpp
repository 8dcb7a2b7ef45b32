#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "daemon/protocol/frame_json.hpp"
#include "daemon/terminal/screen_snapshot.hpp"
#include "stand_in_daemon.hpp"

namespace zorvane::terminal_cli::test {

namespace protocol = daemon::protocol;

// Held through shared_ptr because the acceptor, the serving thread and the broadcasts from
// output() and send_error() all reach it. attached, rows, cols and viewport are read and written
// under the daemon's mutex_; write_mutex only serializes frames on fd.
struct StandInDaemon::Connection {
  util::UniqueFd fd;
  std::mutex write_mutex;
  bool attached = false;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // What the client shows, for the corrections.
  std::unique_ptr<vt::Terminal> viewport;
  // Runs serve() and is joined by the destructor.
  std::thread thread;

  // Both writers take write_mutex, so a response from the serving thread cannot interleave its
  // bytes with a broadcast frame that output() writes from another thread.
  void write(protocol::FrameKind kind, std::string_view payload) {
    std::lock_guard lock(write_mutex);
    protocol::write_frame(fd.get(), kind, payload);
  }
  void send(const protocol::Response& response) {
    std::lock_guard lock(write_mutex);
    protocol::write_json(fd.get(), response);
  }
};

StandInDaemon::StandInDaemon(daemon::paths::DaemonPaths paths, std::string runtime_id, std::uint16_t rows,
                             std::uint16_t cols)
    : paths_(std::move(paths)), runtime_id_(std::move(runtime_id)), rows_(rows), cols_(cols), emulator_(rows, cols) {
  // The paths are prepared before listen() binds the socket, and a bind failure makes the
  // constructor throw.
  paths_.prepare();
  listen();
}

// The order matters. The acceptor is joined first, so no connection is added while the list is
// copied. Then every socket is shut down, so each blocked read returns and its thread can be
// joined. The threads are joined outside the lock because serve() takes mutex_ on its way out.
StandInDaemon::~StandInDaemon() {
  stop_listening();
  drop_connections();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
  }
  for (const auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// A leftover file at the socket path is unlinked before bind, so listen() can bind again after
// stop_listening() or over a stale socket.
void StandInDaemon::listen() {
  const std::string path = paths_.socket().string();
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error("stand-in daemon cannot listen at " + path);
  }
  listener_ = std::move(fd);
  // Reset before the new acceptor starts, because stop_listening() left it true.
  stop_accepting_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Does nothing when no acceptor runs, so a test's own stop_listening() followed by the
// destructor's call is fine.
void StandInDaemon::stop_listening() {
  if (!acceptor_.joinable()) return;
  stop_accepting_ = true;
  // The acceptor is joined before the listener is closed, so the loop never polls or accepts on a
  // closed descriptor.
  acceptor_.join();
  listener_.reset();
  ::unlink(paths_.socket().c_str());
}

void StandInDaemon::accept_loop() {
  while (!stop_accepting_) {
    pollfd entry{listener_.get(), POLLIN, 0};
    // The 10 ms timeout bounds how long stop_listening() waits for the loop to notice
    // stop_accepting_; a timeout or an interrupted poll just loops again.
    if (::poll(&entry, 1, 10) <= 0) continue;
    util::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(fd);
    // The push and the thread start happen under one lock, so anyone who copies connections_ sees
    // the connection only with its thread already set.
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

// However the request loop ends, the connection stops counting as attached, under the same lock
// that the broadcasts use.
void StandInDaemon::serve(const std::shared_ptr<Connection>& connection) {
  serve_requests(connection);
  std::lock_guard lock(mutex_);
  connection->attached = false;
}

void StandInDaemon::serve_requests(const std::shared_ptr<Connection>& connection) {
  try {
    for (;;) {
      // A missing frame means end of stream and ends the loop quietly. Read or decode errors throw
      // and land in the catch below.
      std::optional<protocol::Frame> frame = protocol::read_frame(connection->fd.get());
      if (!frame) return;
      // Keyboard bytes are recorded whether or not the connection is attached.
      if (frame->kind == protocol::FrameKind::TerminalBytes) {
        std::lock_guard lock(mutex_);
        input_ += frame->payload;
        continue;
      }
      const auto request = json::decode<protocol::Request>(frame->payload);
      const protocol::RequestBody& body = request.body;
      if (std::holds_alternative<protocol::Hello>(body)) {
        connection->send({request.request_id, protocol::Welcome{7, "stand-in", "test", {}}});
      } else if (std::holds_alternative<protocol::method::ListRuntimes>(body)) {
        protocol::ListRuntimesResponse list;
        {
          std::lock_guard lock(mutex_);
          // After forget_terminal() the list comes back empty.
          if (listed_) {
            list.runtimes.push_back(protocol::RuntimeDescriptor{runtime_id_, protocol::RuntimeKind::Terminal,
                                                                protocol::RuntimeState::Running, "shell",
                                                                std::nullopt, "/tmp", std::nullopt, std::nullopt});
          }
        }
        connection->send({request.request_id, list});
      } else if (std::holds_alternative<protocol::AttachTerminalRequest>(body)) {
        attach(*connection, request);
      } else if (std::holds_alternative<protocol::ResizeTerminalRequest>(body)) {
        {
          std::lock_guard lock(mutex_);
          // The resize is only recorded and answered; neither the emulator nor this connection's
          // rows and cols change.
          controls_.push_back(request);
        }
        connection->send({request.request_id, protocol::answer::ResizeTerminal{}});
      } else if (std::holds_alternative<protocol::method::Heartbeat>(body)) {
        connection->send({request.request_id, protocol::answer::Heartbeat{}});
      } else if (std::holds_alternative<protocol::method::DetachTerminal>(body)) {
        {
          std::lock_guard lock(mutex_);
          controls_.push_back(request);
          connection->attached = false;
        }
        connection->send({request.request_id, protocol::answer::DetachTerminal{}});
        // By default both directions are shut down, so the client sees end of stream. After
        // keep_connection_after_detach(), the loop keeps reading on the open connection.
        if (close_after_detach_) {
          ::shutdown(connection->fd.get(), SHUT_RDWR);
          return;
        }
      } else {
        connection->send(protocol::Response::error(request.request_id, "unsupported", "unsupported"));
      }
    }
  } catch (const std::exception&) {
    // The client went away; the test looks at what was recorded.
  }
}

// mutex_ is held throughout, so output() cannot slip a chunk in between the snapshot and attached
// = true. The request is recorded even when it is refused.
void StandInDaemon::attach(Connection& connection, const protocol::Request& request) {
  const auto& attach = std::get<protocol::AttachTerminalRequest>(request.body);
  std::lock_guard lock(mutex_);
  attach_requests_.push_back(attach);
  if (!listed_ || attach.runtime_id != runtime_id_) {
    connection.send(protocol::Response::error(request.request_id, "not_found", "terminal does not exist"));
    return;
  }
  // A size missing from the request falls back to the daemon's own. For example, rows 10 with no
  // cols on an 8x40 daemon gives a 10x40 viewport.
  connection.rows = attach.rows.value_or(rows_);
  connection.cols = attach.cols.value_or(cols_);
  const std::string screen = daemon::terminal::viewport_snapshot(emulator_, connection.rows, connection.cols);
  // The viewport starts from the same snapshot the client receives, so later corrections are
  // computed against what the client shows.
  connection.viewport = std::make_unique<vt::Terminal>(connection.rows, connection.cols);
  connection.viewport->feed(screen);
  protocol::RuntimeDescriptor descriptor{runtime_id_, protocol::RuntimeKind::Terminal, protocol::RuntimeState::Running,
                                         "shell", std::nullopt, "/tmp", std::nullopt, std::nullopt};
  connection.send({request.request_id, protocol::AttachTerminalResponse{descriptor, attach.read_only, false}});
  // The resize notice carries the daemon's size, not the size of this client's viewport.
  connection.send({std::string(protocol::kTerminalResizedId), protocol::ResizeTerminalRequest{rows_, cols_}});
  connection.write(protocol::FrameKind::TerminalScreen, screen);
  connection.send({std::string(protocol::kTerminalReadyId), protocol::answer::TerminalReady{}});
  // Set only after every attach frame is sent. A send that throws leaves the connection
  // unattached, and the exception ends its serve loop.
  connection.attached = true;
}

void StandInDaemon::output(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  emulator_.feed(bytes);
  // The sequence number increments on each call, starting at 1, even when no client is attached.
  const std::uint64_t sequence = ++sequence_;
  for (const auto& connection : connections_) {
    if (!connection->attached) continue;
    try {
      connection->send({std::string(protocol::kTerminalOutputId), protocol::TerminalOutput{sequence}});
      connection->write(protocol::FrameKind::TerminalBytes, bytes);
      // The viewport is fed the same raw bytes the client gets. correct_viewport then diffs it
      // against the emulator's view at this client's size, and the correction follows the bytes.
      connection->viewport->feed(bytes);
      const auto target = daemon::terminal::viewport_target(emulator_, connection->rows, connection->cols);
      connection->write(protocol::FrameKind::TerminalScreen,
                        daemon::terminal::correct_viewport(target, *connection->viewport, connection->rows,
                                                           connection->cols));
    } catch (const std::exception&) {
      // A failed write only marks this connection unattached; the remaining connections still get
      // the chunk.
      connection->attached = false;
    }
  }
}

void StandInDaemon::drop_connections() {
  std::lock_guard lock(mutex_);
  // Shutting down both directions wakes each serving thread's blocked read, so its loop ends. The
  // descriptors stay open until the connections are destroyed.
  for (const auto& connection : connections_) {
    connection->attached = false;
    ::shutdown(connection->fd.get(), SHUT_RDWR);
  }
}

void StandInDaemon::refuse_input() {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    // Only the read side is shut down, which ends the serving thread's read loop while the
    // descriptor stays open.
    if (connection->attached) ::shutdown(connection->fd.get(), SHUT_RD);
  }
}

void StandInDaemon::forget_terminal() {
  std::lock_guard lock(mutex_);
  listed_ = false;
}

void StandInDaemon::send_error(std::string_view code, std::string_view message) {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    if (!connection->attached) continue;
    try {
      // The error carries kTerminalEndedId instead of a request id. The connection stays marked
      // attached unless the send throws.
      connection->send(protocol::Response::error(std::string(protocol::kTerminalEndedId), code, std::string(message)));
    } catch (const std::exception&) {
      connection->attached = false;
    }
  }
}

std::vector<protocol::AttachTerminalRequest> StandInDaemon::attach_requests() const {
  std::lock_guard lock(mutex_);
  return attach_requests_;
}

std::vector<protocol::Request> StandInDaemon::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::string StandInDaemon::input() const {
  std::lock_guard lock(mutex_);
  return input_;
}

std::size_t StandInDaemon::attached_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& connection : connections_) count += connection->attached ? 1 : 0;
  return count;
}

vt::Screen StandInDaemon::screen() const {
  std::lock_guard lock(mutex_);
  return emulator_.screen();
}

}  // namespace zorvane::terminal_cli::test
