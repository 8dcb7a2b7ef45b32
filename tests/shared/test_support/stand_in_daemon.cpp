/*
 * Runs a scripted daemon with one thread per connection. serve() registers each connection under
 * mutex_ and starts run(), which reads frames, records every JSON request, and has answer() reply
 * from the handler, the stream behaviour or the method table. Connections come from connect()
 * pairs or from accept_loop(), which stop_listening() wakes through a pipe. The destructor closes
 * the own client, stops accepting, cuts connections and joins their threads, in that order.
 */
#include "test_support/stand_in_daemon.hpp"

#include "daemon_api/protocol/frame_json.hpp"
#include "json/codec.hpp"
#include "test_support/sockets.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zorvane::test {

namespace protocol = daemon_api::protocol;

void StandInConnection::send(const protocol::Response& response) {
  // The lock stops frames written by a stream behaviour's thread and by run() from interleaving on
  // the socket.
  std::lock_guard lock(write_mutex_);
  protocol::write_json(fd_.get(), response);
}

void StandInConnection::write(protocol::FrameKind kind, std::string_view payload) {
  std::lock_guard lock(write_mutex_);
  protocol::write_frame(fd_.get(), kind, payload);
}

void StandInConnection::shutdown(int how) const { ::shutdown(fd_.get(), how); }

protocol::Welcome StandInDaemon::welcome() { return protocol::Welcome{7, "daemon-1", "0.1.3", {}}; }

StandInDaemon::StandInDaemon(Script script) : script_(std::move(script)) {}

StandInDaemon::~StandInDaemon() {
  // Closing the handshaken client first lets its connection thread see end of stream before the
  // joins below.
  client_.reset();
  stop_listening();
  drop_connections();
  join_connections();
}

void StandInDaemon::serve(util::UniqueFd fd) {
  auto connection = std::make_shared<StandInConnection>(std::move(fd));
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
  // Registered under mutex_, so join_connections, which loops until threads_ is empty, also joins
  // threads started while it waits.
  threads_.emplace_back([this, connection] { run(connection); });
}

util::UniqueFd StandInDaemon::connect() {
  auto [mine, theirs] = socket_pair();
  serve(std::move(theirs));
  return std::move(mine);
}

daemon_api::client::DaemonClient& StandInDaemon::client() {
  if (!client_) {
    client_.emplace(daemon_api::client::DaemonClient::connect_stream(
        connect(), protocol::Hello::current("zorvane-cli", "0.1.3"), false));
  }
  return *client_;
}

void StandInDaemon::listen(const std::filesystem::path& socket) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of sizeof sun_path bytes or more is refused, so the zeroed address keeps its
  // terminating NUL.
  if (socket.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error("stand-in daemon cannot listen at " + socket.string());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  wake_read_ = util::UniqueFd(wake[0]);
  wake_write_ = util::UniqueFd(wake[1]);
  socket_ = socket;
  listener_ = std::move(fd);
  // The acceptor gets the raw descriptor; listener_ is reset only after the acceptor has been
  // joined.
  acceptor_ = std::thread([this, listener = listener_.get()] { accept_loop(listener); });
}

void StandInDaemon::stop_listening() {
  // With no acceptor running there is nothing to stop. After a join the thread is no longer
  // joinable, so a second call returns here, and listen() may start a new acceptor.
  if (!acceptor_.joinable()) return;
  (void)!::write(wake_write_.get(), "x", 1);
  acceptor_.join();
  listener_.reset();
  wake_read_.reset();
  wake_write_.reset();
  ::unlink(socket_.c_str());
}

void StandInDaemon::accept_loop(int listener) {
  for (;;) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // With no timeout the poll blocks until a connection or the wake byte arrives; a failed poll,
    // such as on EINTR, is retried.
    if (::poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents != 0) return;
    util::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) serve(std::move(fd));
  }
}

void StandInDaemon::drop_connections() {
  std::vector<std::shared_ptr<StandInConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used outside it. connections_ keeps every connection ever served,
    // and run() also reports ended when each thread finishes.
    connections = connections_;
  }
  for (const auto& connection : connections) {
    connection->shutdown(SHUT_RDWR);
    // At once, not when its thread notices: later output must not reach it.
    if (script_.stream) script_.stream->ended(connection);
  }
}

void StandInDaemon::join_connections() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Joined outside the lock because run() takes mutex_ to record requests; the loop repeats
      // for threads registered in the meantime.
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (std::thread& thread : threads) thread.join();
  }
}

std::vector<protocol::Request> StandInDaemon::requests() {
  // Blocks until every client has closed: the own client is closed here, but other connections end
  // only when their peers close them.
  client_.reset();
  stop_listening();
  join_connections();
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<protocol::Request> StandInDaemon::requests_after_hello() {
  std::vector<protocol::Request> after;
  for (protocol::Request& request : requests()) {
    if (!std::holds_alternative<protocol::Hello>(request.body)) after.push_back(std::move(request));
  }
  return after;
}

void StandInDaemon::run(const std::shared_ptr<StandInConnection>& connection) {
  try {
    while (std::optional<protocol::Frame> frame = protocol::read_frame(connection->fd())) {
      // Without a stream, terminal bytes fall through to the check below and end the connection as
      // unexpected.
      if (frame->kind == protocol::FrameKind::TerminalBytes && script_.stream) {
        script_.stream->typed(frame->payload);
        continue;
      }
      if (frame->kind != protocol::FrameKind::Json) throw std::runtime_error("unexpected frame");
      const auto request = json::decode<protocol::Request>(frame->payload);
      {
        std::lock_guard lock(mutex_);
        // Recorded before answering, so a request that closes the connection still appears in
        // requests().
        requests_.push_back(request);
      }
      if (!answer(connection, request)) {
        // Ends the connection for the client too. At the end of the stream (the client closed, or
        // the test refused input) the write side stays as it was, so a client learns of a refusal
        // only through its own failing writes.
        connection->shutdown(SHUT_RDWR);
        break;
      }
    }
  } catch (const std::exception&) {
    // The client went away mid-frame, or sent what no client should; the test looks at what it got.
    connection->shutdown(SHUT_RDWR);
  }
  if (script_.stream) script_.stream->ended(connection);
}

bool StandInDaemon::answer(const std::shared_ptr<StandInConnection>& connection, const protocol::Request& request) {
  if (script_.handler) {
    // With a handler set, neither the stream nor the table is consulted; nullopt closes the
    // connection.
    std::optional<protocol::Response> response = script_.handler(request);
    if (!response) return false;
    connection->send(*response);
  } else {
    if (script_.stream) {
      // For a request the stream answered, this returns at once, so after_answer does not run for
      // it.
      switch (script_.stream->answer(connection, request)) {
        case StandInStream::Outcome::Answered:
          return true;
        case StandInStream::Outcome::Close:
          return false;
        case StandInStream::Outcome::NotMine:
          break;
      }
    }
    const std::string method(request.method());
    if (script_.close_on == method) return false;
    if (const auto answer = script_.answers.find(method); answer != script_.answers.end()) {
      connection->send({request.request_id, answer->second});
    } else if (method == "hello") {
      connection->send({request.request_id, welcome()});
    } else {
      connection->send(protocol::Response::error(request.request_id, "unsupported_request", "no answer"));
    }
  }
  if (script_.after_answer) script_.after_answer(request);
  return true;
}

}  // namespace zorvane::test
