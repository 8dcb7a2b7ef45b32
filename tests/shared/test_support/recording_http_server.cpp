/*
 * Records HTTP requests one connection at a time. A constructor gets a listener, either loopback
 * TCP on a port the kernel picks or one the test supplies, and starts serve() on a thread. take(),
 * received() and answer_with() share requests_ and answer_ with that thread under lock_.
 */
#include "test_support/recording_http_server.hpp"

#include "test_support/sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace zorvane::test {

namespace {

util::UniqueFd loopback_listener(RecordingHttpServer::Loopback address, std::uint16_t& port) {
  const bool v6 = address == RecordingHttpServer::Loopback::V6;
  util::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed storage leaves the port at 0, so bind picks a free port; getsockname then writes
  // that port back into storage.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in4;
  }
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ADD_FAILURE() << "the recording HTTP server cannot listen";
  }
  port =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return fd;
}

}  // namespace

RecordingHttpServer::RecordingHttpServer(Loopback address) {
  listener_ = loopback_listener(address, port_);
  thread_ = std::thread([this] { serve(); });
}

RecordingHttpServer::RecordingHttpServer(util::UniqueFd listener) : listener_(std::move(listener)) {
  thread_ = std::thread([this] { serve(); });
}

RecordingHttpServer::~RecordingHttpServer() {
  stop_ = true;
  thread_.join();
}

void RecordingHttpServer::answer_with(std::string bytes) {
  const std::lock_guard held(lock_);
  answer_ = std::move(bytes);
}

std::vector<std::string> RecordingHttpServer::take() {
  const std::lock_guard held(lock_);
  return std::exchange(requests_, {});
}

bool RecordingHttpServer::received(const std::string& text) {
  const std::lock_guard held(lock_);
  for (const std::string& request : requests_) {
    if (request.find(text) != std::string::npos) return true;
  }
  return false;
}

void RecordingHttpServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The 20 ms poll limits how long the destructor waits, between connections, for stop_ to be
    // noticed.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::string request;
    char piece[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      // Done once the head and its body have arrived. For example, with the blank line at 100 and
      // Content-Length 5, that is 100 + 4 + 5 = 109 bytes. Without the header, length stays 0 and
      // the head alone is enough.
      if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
      const ssize_t got = ::recv(client.get(), piece, sizeof piece, 0);
      if (got <= 0) break;
      request.append(piece, static_cast<std::size_t>(got));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = request.find("\r\nContent-Length: ");
        // 18 skips the CRLF and "Content-Length: ". The match is case-sensitive and counts only
        // inside the head.
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 18));
      }
    }
    std::string answer;
    {
      const std::lock_guard held(lock_);
      requests_.push_back(request);
      // The answer is copied under the lock and sent outside it, so take and answer_with never
      // wait on a slow client.
      answer = answer_;
    }
    send_all(client.get(), answer);
    // The dup outlives `client`, which closes at the end of this iteration. Assigning held_ closes
    // the connection kept before; so does resetting it when keep_open is off.
    held_ = keep_open_ ? util::UniqueFd(::dup(client.get())) : util::UniqueFd();
  }
}

}  // namespace zorvane::test
