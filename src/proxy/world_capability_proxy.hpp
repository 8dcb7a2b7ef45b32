#pragma once

// The world capability proxy: a small HTTP/1.1 server on 127.0.0.1 that lets one agent reach the
// world server's API only where its capability allows: GET, POST or HEAD, addressed to the
// capability host (as a server, "host: world:{port}", or as an HTTP forward proxy,
// "GET http://world/..."), on a free path or one of the agent's routes, with the world session
// token in the session header. Everything else gets a small JSON error; an admitted request is
// sent to the world over a fresh connection and its answer relayed, each side "Connection: close".
// A client whose socket belongs to another user of the machine is closed unread (one line on
// standard error).
//
// Threads: one accept thread per proxy and detached connection threads (plain pthreads with 256
// KiB stacks, no event loop), each serving one connection at a time: a thread that finished one
// takes the next, one idle for 10 s ends, and a connection that finds none idle starts one, up to
// `most_connections`. Past that, connections wait for a thread, as many again at most; the next
// one is answered 503 at once. A connection thread copies what it needs, so a request in progress
// when the proxy stops runs to its end on its own; idle threads end with the proxy.
//
// Every wait on the agent is bounded: its request head must have come `head_time` after the
// connection was accepted, its body `body_time` after the head (408 otherwise). The policy is
// checked on the head alone; only an admitted request's body is read, and one announced larger
// than `most_body` is answered 413 unread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::proxy {

// One method and path an agent may use beyond the free paths. The method is compared ignoring
// ASCII case, the path (no query) byte for byte.
struct WorldCapabilityRoute {
  std::string method;
  std::string path;
};

struct WorldCapabilityConfig {
  // The world server, such as http://127.0.0.1:8123 or http://127.0.0.1:8123/base.
  std::string target_base_url;
  // The host name requests must address, compared ignoring ASCII case ("world").
  std::string capability_host;
  // The file holding the world session token, read anew for each request.
  std::filesystem::path session_token_path;
  // The header that must carry the token ("X-Session"), matched ignoring ASCII case.
  std::string session_header;
  std::vector<WorldCapabilityRoute> routes;
  // When not empty, the proxy also serves on a Unix socket here, to peers of this user only: the
  // way in for an agent whose sandbox has its own network. Removed when the proxy stops.
  std::filesystem::path unix_socket;
  std::size_t most_connections = 32;
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{60'000};
  std::uint64_t most_body = std::uint64_t{8} << 20;
};

// A running proxy; dropping it stops it.
class WorldCapabilityProxy {
 public:
  struct Running;

  explicit WorldCapabilityProxy(std::unique_ptr<Running> running);
  WorldCapabilityProxy(WorldCapabilityProxy&&) noexcept;
  WorldCapabilityProxy& operator=(WorldCapabilityProxy&&) noexcept;
  ~WorldCapabilityProxy();

  // The loopback port the proxy listens on.
  std::uint16_t port() const;

  // Stops accepting and waits for the accept thread; the port is free once it returns. Requests
  // already accepted finish on their own threads. Later calls return at once.
  void stop();

 private:
  std::unique_ptr<Running> running_;
};

// Validates the target, binds 127.0.0.1 on a port the system picks and starts the accept thread.
// Throws util::Error: "target_base_url must be an http URL with a host", "target_base_url must
// use http", "failed to bind world capability proxy: {}", "failed to configure world capability
// proxy: {}", "failed to read world capability proxy port: {}", "failed to bind world capability
// proxy socket {}: {}", "failed to start world
// capability proxy thread: {}"; then nothing keeps running.
WorldCapabilityProxy start_proxy(WorldCapabilityConfig config);

}  // namespace zorvane::proxy
