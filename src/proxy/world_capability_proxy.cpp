#include "proxy/world_capability_proxy.hpp"

#include "ascii/ascii.hpp"
#include "proxy/request.hpp"
#include "proxy/unix_listener.hpp"
#include "proxy/upstream.hpp"
#include "util/accept_loop.hpp"
#include "util/peer_owner.hpp"
#include "util/thread.hpp"
#include "util/whitespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace zorvane::proxy {

namespace {

// What each connection thread gets as its own copy; the routes are shared and never change.
struct ClientContext {
  ParsedUrl target;
  std::string host;
  std::string session_header;
  std::filesystem::path token_path;
  std::shared_ptr<const std::vector<WorldCapabilityRoute>> routes;
  std::chrono::milliseconds head_time;
  std::chrono::milliseconds body_time;
  std::uint64_t most_body;
};

struct AcceptContext {
  std::size_t most_connections;
  util::UniqueFd listener;
  // Invalid when the proxy serves on TCP only.
  util::UniqueFd unix_listener;
  std::shared_ptr<std::atomic<bool>> stop;
  ClientContext client;
};

struct ClientStart {
  util::UniqueFd connection;
  ClientContext context;
  Clock::time_point accepted;
};

[[noreturn]] void start_failed(const std::string& what, int error) {
  throw util::Error(what + util::os_error_text(error));
}

// The token file's content, trimmed; empty when it cannot be read. Only a regular file counts:
// a link, or a FIFO that would hold the thread, reads as no token.
std::string read_token(const std::filesystem::path& path) {
  constexpr std::size_t kMostRead = 64 * 1024;
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  std::string content;
  char piece[4096];
  while (content.size() < kMostRead) {
    const ssize_t got = ::read(fd.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "";
    if (got == 0) break;
    content.append(piece, static_cast<std::size_t>(got));
  }
  return std::string(util::trim_unicode(content));
}

// The path the request addresses when it addresses the capability host (as an absolute target
// "http://{host}/..." on port 80, or by its "host" header).
std::optional<std::string> addressed_path(const HttpRequest& request, const std::string& capability_host) {
  if (const auto url = parse_http_url(request.target)) {
    if (url->scheme != "http" || ascii::to_lower(url->host) != capability_host || url->port != 80) return std::nullopt;
    return url->path;
  }
  const auto host = request.headers.find("host");
  std::string_view value = host == request.headers.end() ? "" : std::string_view(host->second);
  value = util::trim_unicode(value.substr(0, value.find(':')));
  if (ascii::to_lower(value) != capability_host) return std::nullopt;
  return request.target;
}

void answer(int fd, std::uint16_t status, const std::string& message, bool head = false) {
  write_json_response(fd, status, message, head);
}

void handle_client(util::UniqueFd connection, const ClientContext& context, Clock::time_point accepted) {
  const int fd = connection.get();
  set_no_delay(fd);
  const timeval timeout{5, 0};
  // An agent that stops reading its answer holds the thread no longer than a stalled sender would.
  const timeval send_timeout{30, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    answer(fd, 400, util::os_error_text(errno));
    return close_client(std::move(connection));
  }
  HttpRequest request;
  try {
    request = read_request_head(fd, accepted + context.head_time);
  } catch (const Refusal& refusal) {
    answer(fd, refusal.status(), refusal.what());
    return close_client(std::move(connection));
  }
  if (request.method == "CONNECT") {
    answer(fd, 403, "CONNECT is not allowed");
    return close_client(std::move(connection));
  }
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD") {
    answer(fd, 405, "Method is not allowed");
    return close_client(std::move(connection));
  }
  const bool head = request.method == "HEAD";
  const std::optional<std::string> addressed = addressed_path(request, context.host);
  if (!addressed) {
    answer(fd, 403, "Request host is not this agent's world capability", head);
    return close_client(std::move(connection));
  }
  // The world sees the path it would resolve itself, so "/assets/../api/x" is "/api/x" here too.
  const std::optional<std::string> path = normalize_request_path(*addressed);
  const std::string_view policy_path = path ? std::string_view(*path).substr(0, path->find('?')) : "";
  const auto allows = [&](const WorldCapabilityRoute& route) {
    return ascii::equal_ignoring_case(route.method, request.method) && route.path == policy_path;
  };
  if (!path ||
      (path_needs_route(policy_path) && std::none_of(context.routes->begin(), context.routes->end(), allows))) {
    answer(fd, 403, "Path is not in the world API capability", head);
    return close_client(std::move(connection));
  }
  const std::string token = read_token(context.token_path);
  if (token.empty()) {
    answer(fd, 503, "World session token is not ready", head);
    return close_client(std::move(connection));
  }
  const auto presented = request.headers.find(context.session_header);
  if (!constant_time_equal(presented == request.headers.end() ? "" : presented->second, token)) {
    answer(fd, 401, "Missing or invalid world session token", head);
    return close_client(std::move(connection));
  }
  try {
    read_request_body(fd, request, context.most_body, Clock::now() + context.body_time);
  } catch (const Refusal& refusal) {
    answer(fd, refusal.status(), refusal.what(), head);
    return close_client(std::move(connection));
  }
  forward_request(std::move(connection), std::move(request), context.target, *path);
}

// The connection threads: each serves one connection at a time and then waits for the next, so
// a connection costs a wake-up, not a thread's start (on a busy machine a new thread waits its
// turn behind everything that runs, and the accept thread would wait for it too). A thread idle
// for kWorkerIdle ends; a connection that finds none idle starts one, up to `most` threads.
struct Workers {
  explicit Workers(std::size_t most) : most(most) {}

  const std::size_t most;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ClientStart> waiting;  // guarded
  std::size_t idle = 0;             // guarded
  std::size_t threads = 0;          // guarded: started and not yet ended
  std::size_t serving = 0;          // guarded: connections taken from `waiting`, not yet done
  bool stopping = false;            // guarded
};

constexpr auto kWorkerIdle = std::chrono::seconds(10);

void run_worker(const std::shared_ptr<Workers>& workers) {
  for (;;) {
    std::optional<ClientStart> start;
    {
      std::unique_lock lock(workers->mutex);
      ++workers->idle;
      const bool given =
          workers->ready.wait_for(lock, kWorkerIdle, [&] { return !workers->waiting.empty() || workers->stopping; });
      --workers->idle;
      if (!given || workers->waiting.empty()) {
        --workers->threads;
        return;
      }
      start.emplace(std::move(workers->waiting.front()));
      workers->waiting.pop_front();
      ++workers->serving;
    }
    // Nothing may end the thread but its idleness: a failure only ends this one request.
    try {
      handle_client(std::move(start->connection), start->context, start->accepted);
    } catch (...) {
    }
    std::lock_guard lock(workers->mutex);
    --workers->serving;
  }
}

// Hands the connection to an idle thread, to a new one, or to the queue while all may run are
// busy; why not when none can take it (the connection is then handed back, unanswered).
std::optional<std::string> hand_over(const std::shared_ptr<Workers>& workers, ClientStart& start) {
  {
    std::lock_guard lock(workers->mutex);
    // Those being served and those waiting: as many again as may be served at most.
    if (workers->serving + workers->waiting.size() >= 2 * workers->most) {
      return "World capability proxy is busy";
    }
    workers->waiting.push_back(std::move(start));
    if (workers->waiting.size() <= workers->idle || workers->threads >= workers->most) {
      workers->ready.notify_one();
      return std::nullopt;
    }
    ++workers->threads;
  }
  int error = 0;
  try {
    util::Thread::start("zorvane-world-capability-client", util::kSocketThreadStack, [workers] {
      run_worker(workers);
    }).detach();
    return std::nullopt;
  } catch (const util::IoError& failure) {
    error = failure.raw_os_error().value_or(EAGAIN);
  }
  std::lock_guard lock(workers->mutex);
  --workers->threads;
  // Still queued unless an idle thread took it meanwhile, which then serves it.
  if (!workers->waiting.empty()) {
    start = std::move(workers->waiting.back());
    workers->waiting.pop_back();
    return "World capability proxy could not accept client: " + util::os_error_text(error);
  }
  return std::nullopt;
}

// Reads away, without waiting, what the client has sent so far: closing with unread bytes would
// reset the connection and take the answer just written with it. The accept thread never waits
// on a client, so bytes still to come may yet do that.
void drop_unread(int fd) {
  ::shutdown(fd, SHUT_WR);
  char piece[4096];
  for (std::size_t dropped = 0; dropped < 64 * 1024;) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (got <= 0) return;
    dropped += static_cast<std::size_t>(got);
  }
}

void run_accept_loop(const AcceptContext& accept) {
  const auto workers = std::make_shared<Workers>(accept.most_connections);
  // Idle threads end once the proxy stops; requests in progress run to their end.
  struct Release {
    const std::shared_ptr<Workers>& workers;
    ~Release() {
      {
        std::lock_guard lock(workers->mutex);
        workers->stopping = true;
      }
      workers->ready.notify_all();
    }
  } release{workers};
  const auto serve = [&](util::UniqueFd connection) {
    // The world's API is the agent's, not the machine's other users': theirs is closed unread
    // (a TCP client by its socket's owner, a client of the agent's Unix socket by its credentials).
    if (const util::PeerCheck peer = util::check_peer(connection.get()); !util::admitted(peer)) {
      std::cerr << "world capability proxy: " << util::refusal_text(peer) << std::endl;
      return;
    }
    ClientStart start{std::move(connection), accept.client, Clock::now()};
    if (const std::optional<std::string> refused = hand_over(workers, start)) {
      answer(start.connection.get(), 503, *refused);
      drop_unread(start.connection.get());
    }
  };
  (void)util::run_accept_loop(util::AcceptLoop{
      .listeners = {accept.listener.get(), accept.unix_listener.get()}, .stop = accept.stop.get(), .serve = serve});
}

}  // namespace

struct WorldCapabilityProxy::Running {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<util::Thread> accept_thread;
  std::uint16_t port = 0;
  std::filesystem::path unix_socket;
  UnixListener unix_listener;
};

WorldCapabilityProxy::WorldCapabilityProxy(std::unique_ptr<Running> running) : running_(std::move(running)) {}
WorldCapabilityProxy::WorldCapabilityProxy(WorldCapabilityProxy&&) noexcept = default;
WorldCapabilityProxy& WorldCapabilityProxy::operator=(WorldCapabilityProxy&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}
WorldCapabilityProxy::~WorldCapabilityProxy() { stop(); }

std::uint16_t WorldCapabilityProxy::port() const { return running_ ? running_->port : 0; }

void WorldCapabilityProxy::stop() {
  if (!running_) return;
  running_->stop_flag->store(true);
  // Wakes an accept in progress; a failure to connect means nothing waits.
  const util::UniqueFd wake(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (wake) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(running_->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(wake.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (std::optional<util::Thread> thread = std::exchange(running_->accept_thread, std::nullopt)) {
    (void)thread->join();
    if (!running_->unix_socket.empty()) remove_unix_socket(running_->unix_socket, running_->unix_listener);
  }
}

WorldCapabilityProxy start_proxy(WorldCapabilityConfig config) {
  const std::optional<ParsedUrl> target = parse_http_url(config.target_base_url);
  if (!target) throw util::Error("target_base_url must be an http URL with a host");
  if (target->scheme != "http") throw util::Error("target_base_url must use http");

  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) start_failed("failed to bind world capability proxy: ", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    start_failed("failed to bind world capability proxy: ", errno);
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    start_failed("failed to configure world capability proxy: ", errno);
  }
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    start_failed("failed to read world capability proxy port: ", errno);
  }

  auto running = std::make_unique<WorldCapabilityProxy::Running>();
  running->stop_flag = std::make_shared<std::atomic<bool>>(false);
  running->port = ntohs(address.sin_port);
  auto accept = std::make_unique<AcceptContext>();
  accept->listener = std::move(listener);
  if (!config.unix_socket.empty()) {
    running->unix_listener = listen_unix(config.unix_socket);
    running->unix_socket = std::move(config.unix_socket);
    // The accept thread's copy; the handle keeps the socket's identity to remove it.
    accept->unix_listener = std::move(running->unix_listener.fd);
  }
  accept->stop = running->stop_flag;
  accept->most_connections = std::max<std::size_t>(config.most_connections, 1);
  accept->client = ClientContext{*target,
                                 ascii::to_lower(config.capability_host),
                                 ascii::to_lower(config.session_header),
                                 std::move(config.session_token_path),
                                 std::make_shared<const std::vector<WorldCapabilityRoute>>(std::move(config.routes)),
                                 config.head_time,
                                 config.body_time,
                                 config.most_body};
  try {
    running->accept_thread = util::Thread::start("zorvane-world-capability-proxy", util::kSocketThreadStack,
                                                 [accept = std::move(accept)] { run_accept_loop(*accept); });
  } catch (const util::IoError& failure) {
    if (!running->unix_socket.empty()) remove_unix_socket(running->unix_socket, running->unix_listener);
    start_failed("failed to start world capability proxy thread: ", failure.raw_os_error().value_or(EAGAIN));
  }
  return WorldCapabilityProxy(std::move(running));
}

}  // namespace zorvane::proxy
