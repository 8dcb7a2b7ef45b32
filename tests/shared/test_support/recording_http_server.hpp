#pragma once

// A small HTTP server standing in for another program (a world, a nested environment, an app on
// the host), on a thread of its own: takes one connection at a time, reads one request (its head
// and the body its Content-Length names), records it, sends a fixed answer and closes the
// connection, or keeps it open until the next one comes.

#include "util/fd.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::test {

class RecordingHttpServer {
 public:
  enum class Loopback { V4, V6 };

  // On a free port of 127.0.0.1 or ::1.
  explicit RecordingHttpServer(Loopback address = Loopback::V4);
  // On a listener of the test's (a Unix socket from listen_at); port() is then 0.
  explicit RecordingHttpServer(util::UniqueFd listener);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes sent to every later request; "200 OK" with the body "ok" until then.
  void answer_with(std::string bytes);
  // Whether each connection stays open after the answer (until the next one comes).
  void keep_open(bool open) { keep_open_ = open; }
  // The requests received so far, and forgets them.
  std::vector<std::string> take();
  // Whether a request received so far (and not taken) holds `text`.
  bool received(const std::string& text);

 private:
  void serve();

  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> keep_open_{false};
  // The last connection, while it is kept open.
  util::UniqueFd held_;
  std::mutex lock_;
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zorvane::test
