#include "test_support/stand_in_terminal.hpp"

#include "daemon/terminal/screen_snapshot.hpp"

#include <sys/socket.h>

namespace zorvane::test {

namespace protocol = daemon_api::protocol;

StandInTerminal::StandInTerminal(std::string runtime_id, std::uint16_t rows, std::uint16_t cols)
    : runtime_id_(std::move(runtime_id)), rows_(rows), cols_(cols), emulator_(rows, cols) {}

protocol::RuntimeDescriptor StandInTerminal::descriptor() const {
  return protocol::RuntimeDescriptor{runtime_id_,
                                     vocabulary::RuntimeKind::Terminal,
                                     vocabulary::RuntimeState::Running,
                                     "shell",
                                     std::nullopt,
                                     "/tmp",
                                     std::nullopt,
                                     std::nullopt};
}

StandInStream::Outcome StandInTerminal::answer(const std::shared_ptr<StandInConnection>& connection,
                                               const protocol::Request& request) {
  const protocol::RequestBody& body = request.body;
  if (std::holds_alternative<protocol::method::ListRuntimes>(body)) {
    protocol::ListRuntimesResponse list;
    {
      std::lock_guard lock(mutex_);
      // After forget_terminal() the list comes back empty, so the terminal no longer appears.
      if (listed_) list.runtimes.push_back(descriptor());
    }
    connection->send({request.request_id, list});
  } else if (std::holds_alternative<protocol::AttachTerminalRequest>(body)) {
    attach(connection, request);
  } else if (std::holds_alternative<protocol::ResizeTerminalRequest>(body)) {
    {
      std::lock_guard lock(mutex_);
      controls_.push_back(request);
    }
    connection->send({request.request_id, protocol::answer::ResizeTerminal{}});
  } else if (std::holds_alternative<protocol::method::Heartbeat>(body)) {
    connection->send({request.request_id, protocol::answer::Heartbeat{}});
  } else if (std::holds_alternative<protocol::method::DetachTerminal>(body)) {
    {
      std::lock_guard lock(mutex_);
      controls_.push_back(request);
      // The viewer is erased before the answer goes out, so output() stops writing to this
      // connection.
      viewers_.erase(connection.get());
    }
    connection->send({request.request_id, protocol::answer::DetachTerminal{}});
    return Outcome::Close;
  } else {
    // Any other body type is left to the caller by returning NotMine.
    return Outcome::NotMine;
  }
  return Outcome::Answered;
}

void StandInTerminal::attach(const std::shared_ptr<StandInConnection>& connection, const protocol::Request& request) {
  const auto& attach = std::get<protocol::AttachTerminalRequest>(request.body);
  std::lock_guard lock(mutex_);
  // Recorded before the check, so attach_requests() also shows refused attempts.
  attach_requests_.push_back(attach);
  if (!listed_ || attach.runtime_id != runtime_id_) {
    connection->send(protocol::Response::error(request.request_id, "not_found", "terminal does not exist"));
    return;
  }
  // Rows or cols missing from the request fall back to the terminal's own size; the viewport is
  // created below.
  Viewer viewer{connection, attach.rows.value_or(rows_), attach.cols.value_or(cols_), nullptr};
  const std::string screen = daemon::terminal::viewport_snapshot(emulator_, viewer.rows, viewer.cols);
  viewer.viewport = std::make_unique<vt::Terminal>(viewer.rows, viewer.cols);
  // The viewport is fed the same snapshot the client receives, so it mirrors what that client
  // shows and later corrections are computed against it.
  viewer.viewport->feed(screen);
  connection->send({request.request_id, protocol::AttachTerminalResponse{descriptor(), attach.read_only, false}});
  // Sent in a fixed order: the answer, a resize notice carrying the terminal's own size (not the
  // viewer's), the screen frame, then ready.
  connection->send({std::string(protocol::kTerminalResizedId), protocol::TerminalResized{{rows_, cols_}}});
  connection->write(protocol::FrameKind::TerminalScreen, screen);
  connection->send({std::string(protocol::kTerminalReadyId), protocol::answer::TerminalReady{}});
  // A second attach on the same connection replaces the earlier viewer.
  viewers_[connection.get()] = std::move(viewer);
}

void StandInTerminal::typed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  input_ += bytes;
}

void StandInTerminal::ended(const std::shared_ptr<StandInConnection>& connection) {
  std::lock_guard lock(mutex_);
  viewers_.erase(connection.get());
}

void StandInTerminal::output(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  emulator_.feed(bytes);
  // One sequence number per output() call, shared by all viewers: the first call sends 1, the
  // second 2.
  const std::uint64_t sequence = ++sequence_;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    Viewer& viewer = it->second;
    // A viewer whose send or write throws is erased here, and the remaining viewers are still
    // served.
    try {
      viewer.connection->send({std::string(protocol::kTerminalOutputId), protocol::TerminalOutput{sequence}});
      viewer.connection->write(protocol::FrameKind::TerminalBytes, bytes);
      viewer.viewport->feed(bytes);
      const auto target = daemon::terminal::viewport_target(emulator_, viewer.rows, viewer.cols);
      viewer.connection->write(protocol::FrameKind::TerminalScreen,
                               daemon::terminal::correct_viewport(target, *viewer.viewport, viewer.rows, viewer.cols));
      ++it;
    } catch (const std::exception&) {
      it = viewers_.erase(it);
    }
  }
}

void StandInTerminal::refuse_input() {
  std::lock_guard lock(mutex_);
  // Only the read side is shut; the viewers stay registered and keep receiving output.
  for (const auto& [_, viewer] : viewers_) viewer.connection->shutdown(SHUT_RD);
}

void StandInTerminal::forget_terminal() {
  std::lock_guard lock(mutex_);
  listed_ = false;
}

void StandInTerminal::send_error(std::string_view code, std::string_view message) {
  std::lock_guard lock(mutex_);
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    try {
      it->second.connection->send(
          protocol::Response::error(std::string(protocol::kTerminalEndedId), code, std::string(message)));
      ++it;
    } catch (const std::exception&) {
      it = viewers_.erase(it);
    }
  }
}

std::vector<protocol::AttachTerminalRequest> StandInTerminal::attach_requests() const {
  std::lock_guard lock(mutex_);
  return attach_requests_;
}

std::vector<protocol::Request> StandInTerminal::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::string StandInTerminal::input() const {
  std::lock_guard lock(mutex_);
  return input_;
}

std::size_t StandInTerminal::attached_count() const {
  std::lock_guard lock(mutex_);
  return viewers_.size();
}

vt::Screen StandInTerminal::screen() const {
  std::lock_guard lock(mutex_);
  return emulator_.screen();
}

}  // namespace zorvane::test
