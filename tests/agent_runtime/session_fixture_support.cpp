/*
 * Implements the session fixture. SessionDir builds a temporary tree with its own XDG_RUNTIME_DIR
 * and makes launch specs and event logs inside it. RawClient is a blocking Unix-socket client
 * whose reads all go through fill: fill polls up to a deadline and appends to buffer_. line, rest
 * and ended therefore share the buffered bytes and the sticky eof_ flag, and what one leaves
 * unread the next one sees. event_seq checks that a line is an event frame and returns its
 * sequence number.
 */
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "json/codec.hpp"
#include "session_fixture.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace zorvane::agent_runtime::test {

SessionDir::SessionDir() {
  std::filesystem::create_directories(temp_ / "xdg");
  // XDG_RUNTIME_DIR must be set before socket() is first called, so that socket_path resolves
  // inside the temporary folder.
  env_.set("XDG_RUNTIME_DIR", (temp_ / "xdg").string());
  std::filesystem::create_directories(agent_dir());
}

std::filesystem::path SessionDir::socket() const { return socket_path(agent_dir()); }

// The workspace path is only named, never created. The command runs from the temporary root.
AgentRuntimeSpec SessionDir::spec(std::vector<std::string> script, const std::string& session_id) const {
  AgentRuntimeSpec spec;
  spec.session_id = session_id;
  spec.provider = "claude";
  spec.agent_dir = agent_dir();
  spec.workspace_dir = temp_ / "workspace";
  spec.runtime_dir = runtime_dir();
  spec.manifest_file = agent_dir() / "manifest.json";
  spec.provider_home_dir = agent_dir() / "home";
  spec.command.program = "scripted";
  spec.command.args = std::move(script);
  spec.command.cwd = temp_.path();
  return spec;
}

void SessionDir::write_log(std::uint64_t count) const {
  std::string text;
  // One compact JSON line per event, each with a fixed time and kind and its seq as the payload.
  // For example, count 3 gives three lines with seq 1, 2 and 3, each ending in a line feed.
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    text += json::to_compact(WorkerEvent{seq, 1.5, "logged", json::RawJson{std::to_string(seq)}}) + "\n";
  }
  zorvane::test::write_file(event_log(), text);
}

// Makes a fresh socket for each attempt and retries every 10 ms until the deadline. On timeout it
// records a failure and leaves the client unconnected.
RawClient::RawClient(const std::filesystem::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and the copy stops one byte short, so sun_path always ends in a
    // NUL; a longer path is cut.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "cannot connect to " << socket;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Loops because send may take only part of the bytes. An error or a zero return throws, including
// the EAGAIN from a send limit.
void RawClient::send(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // No SIGPIPE when the worker has closed the connection: the send fails instead.
    const ssize_t sent = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw util::IoError::last_os_error();
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawClient::set_send_limit(std::chrono::milliseconds limit) {
  // Splits milliseconds into seconds and microseconds, e.g. 1500 ms becomes {1, 500000}.
  // setsockopt's result is ignored.
  const timeval bound{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

void RawClient::close_writing() { ::shutdown(fd_.get(), SHUT_WR); }

void RawClient::close_reading() { ::shutdown(fd_.get(), SHUT_RD); }

// Returns false without reading once eof_ is set, once the deadline has passed (the remaining time
// is truncated to whole milliseconds), or when poll times out or fails. Otherwise it does a single
// read of up to 64 KiB.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{fd_.get(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
  // A read error counts as the end too, and eof_ stays set, so later calls never read again.
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// A line already in the buffer is returned without reading. For example, with "a\nb" buffered it
// returns "a" and keeps "b". A final piece with no line feed is never returned by line.
std::optional<std::string> RawClient::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string out = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return out;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Reads until the end or the deadline, then hands over everything buffered, partial line included,
// and leaves the buffer empty.
std::string RawClient::rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

// Reads only while nothing is buffered: any pending byte makes the answer false at once. It is
// true only when the buffer is empty and the end has been seen.
bool RawClient::ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.empty() && fill(deadline)) {
  }
  return buffer_.empty() && eof_;
}

// Zero-timeout poll with no read, so the buffer is untouched. Readable data alone does not count;
// only POLLHUP does.
bool RawClient::closed_by_peer() const {
  pollfd waiting{fd_.get(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLHUP) != 0;
}

// Counts only the bytes the kernel still holds, not those already in buffer_.
std::size_t RawClient::unread() const {
  int count = 0;
  EXPECT_EQ(::ioctl(fd_.get(), FIONREAD, &count), 0);
  return static_cast<std::size_t>(count);
}

std::uint64_t event_seq(const std::string& frame) {
  const auto decoded = json::decode<WorkerFrame>(frame);
  const auto* event = std::get_if<agent_runtime::frame::Event>(&decoded);
  // Returns 0 after recording the failure, so callers continue, though seq 0 never matches a real
  // event.
  if (!event) {
    ADD_FAILURE() << "not an event frame: " << frame;
    return 0;
  }
  return event->event.seq;
}

}  // namespace zorvane::agent_runtime::test
