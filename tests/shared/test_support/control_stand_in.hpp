#pragma once

// A loopback server standing in for the hosted control service (plain, or TLS with a test CA):
// its WebSocket connect route, scripted from the test (how it greets, whether it reads, what it
// sends), and its plain HTTP routes (or the identity provider's) answered by the test's function.
// It records each upgrade request, every text it receives with the time, and every HTTP call.

#include "test_support/https_stand_in.hpp"
#include "test_support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::test {

class ControlStandIn {
 public:
  // What the server does after accepting the upgrade.
  enum class Greeting { Welcome, Nothing, Binary, Ping, Command, Close, Garbage };

  struct Upgrade {
    std::string target;
    std::string authorization;
  };
  // A plain HTTP request (not an upgrade) and the answer the test's routes give it.
  struct HttpCall {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
  };
  struct HttpAnswer {
    unsigned status = 404;
    std::string body;
  };
  using Routes = std::function<HttpAnswer(const HttpCall&)>;
  struct Received {
    int connection = 0;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  explicit ControlStandIn(bool tls = false);
  ~ControlStandIn();
  ControlStandIn(const ControlStandIn&) = delete;
  ControlStandIn& operator=(const ControlStandIn&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:{port} or https://localhost:{port}
  std::string url() const;
  // The test CA (TLS only).
  std::filesystem::path ca_file() const;

  // Answers plain HTTP requests (404 without routes); called on the server's thread.
  void set_routes(Routes routes);
  std::vector<HttpCall> http_calls() const;

  void set_greeting(Greeting greeting);
  // A server that stops reading after the greeting (and takes in little) makes sends time out.
  void set_reading(bool reading);

  // Sends a text frame / a ping frame on the newest connection; closes it with a close frame.
  void send(const std::string& text);
  void ping();
  void close();

  std::vector<Upgrade> upgrades() const;
  std::vector<Received> received() const;
  int connections() const;
  // WebSocket pong frames received (answers to ping()).
  int pong_frames() const;

  // The server's side, shared with its tasks.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::test
