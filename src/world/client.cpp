/*
 * Sends one HTTP/1.1 request over a fresh loopback TCP connection and builds the world calls on
 * top of it. request refuses line breaks, connects, sets a per-read timeout, writes the whole
 * request and feeds what it reads to ReplyReader until that reports completion or the peer closes.
 * wait_for_health polls api.md with request, spacing attempts by health_pause. join_world posts to
 * join and takes the session from the JSON reply. Both build their paths with join_url_path.
 */
#include "world/client.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/percent_encode.hpp"
#include "util/whitespace.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zorvane::world {

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a partial send
    // loops on the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw util::Error("failed to write world request: " + util::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

WorldReply request(std::string_view method, std::uint16_t port, std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                   std::chrono::milliseconds read_limit) {
  // Checked before any socket exists, so a refused request opens no connection.
  if (has_line_break(method) || has_line_break(path)) {
    throw util::Error("failed to write world request: request line contains a line break");
  }
  for (const auto& [name, value] : headers) {
    if (has_line_break(name) || has_line_break(value)) {
      throw util::Error("failed to write world request: header " + name + " contains a line break");
    }
  }
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    throw util::Error("failed to connect to world on port " + std::to_string(port) + ": " + util::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An interrupted connect is retried; any other error, such as ECONNREFUSED when nothing listens,
  // throws.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    throw util::Error("failed to connect to world on port " + std::to_string(port) + ": " + util::os_error_text(errno));
  }
  // A zero or negative limit becomes 1 ms, since a zero SO_RCVTIMEO means no timeout. Example:
  // 2500 ms gives 2 s and 500000 µs.
  const auto limit_ms = std::max<std::chrono::milliseconds::rep>(read_limit.count(), 1);
  const timeval read_timeout{static_cast<time_t>(limit_ms / 1000), static_cast<suseconds_t>((limit_ms % 1000) * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout) != 0) {
    throw util::Error("failed to configure world response timeout: " + util::os_error_text(errno));
  }

  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost:").append(std::to_string(port));
  // Content-Length is always sent, 0 for an empty body, and "Connection: close" lets the reply end
  // when the server closes.
  out.append("\r\nConnection: close\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n").append(body);
  write_all(fd.get(), out);

  ReplyReader reader;
  char chunk[4096];
  for (;;) {
    // When the receive timeout expires, read fails (EAGAIN) and that is thrown as a read failure.
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw util::Error("failed to read world response: " + util::os_error_text(errno));
    }
    // Stops at end of stream or as soon as the reader says the reply is complete, so a server that
    // keeps the socket open is not waited on.
    if (n == 0 || reader.add(std::string_view(chunk, static_cast<std::size_t>(n)))) break;
  }
  return reader.reply();
}

// Example: " /api/v1/ " gives "/api/v1"; "//" trims down to empty and gives "/"; inner slashes, as
// in "a//b", are kept.
std::string normalize_base_path(std::string_view base_path) {
  std::string_view trimmed = util::trim_unicode(base_path);
  if (trimmed.empty() || trimmed == "/") return "/";
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return "/" + std::string(trimmed);
}

// Example: base "api/" with "/join" gives "/api/join"; base "" gives "/join"; an empty suffix
// gives "/api/".
std::string join_url_path(std::string_view base_path, std::string_view suffix) {
  const std::string base = normalize_base_path(base_path);
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  const std::string tail = "/" + std::string(suffix);
  return base == "/" ? tail : base + tail;
}

// Attempt 1 gives 5 ms, 10 gives 50 ms, 50 and above give 250 ms; zero or negative counts as 1.
std::chrono::milliseconds health_pause(int attempt) {
  constexpr std::chrono::milliseconds kStep{5};
  constexpr std::chrono::milliseconds kLongest{250};
  return std::min(kLongest, kStep * std::max(attempt, 1));
}

void wait_for_health(std::uint16_t port, std::string_view base_path, std::chrono::milliseconds timeout) {
  const std::string path = join_url_path(base_path, "/api.md");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> last_error;
  // The deadline is checked before each attempt, so a zero timeout makes no attempt; one request
  // may itself block up to its 60 s read limit, past the deadline.
  for (int attempt = 1; std::chrono::steady_clock::now() < deadline; ++attempt) {
    try {
      const WorldReply reply = request("GET", port, path, {}, {});
      // Any other status, including redirects, counts as not yet healthy and is kept as the last
      // error.
      if (reply.status == 200) return;
      last_error = "HTTP " + std::to_string(reply.status);
    } catch (const util::Error& e) {
      last_error = e.what();
    }
    std::this_thread::sleep_for(health_pause(attempt));
  }
  // The time-out is shown in whole seconds, truncated: 1500 ms prints as "1s".
  throw util::Error("world did not become healthy at " + path + " within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s" +
                    (last_error ? "; last error: " + *last_error : std::string()));
}

WorldJoin join_world(std::uint16_t port, std::string_view base_path, std::string_view agent_name,
                     const std::optional<std::string>& session) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (session) headers.emplace_back("X-Session", *session);
  // The agent name is percent-encoded into the query; the session travels only in the X-Session
  // header.
  const std::string path = join_url_path(base_path, "/join") + "?name=" + util::url_component(agent_name);
  const WorldReply reply = request("POST", port, path, headers, {});
  if (reply.status != 200) {
    throw util::Error("failed to join world at " + path + ": HTTP " + std::to_string(reply.status) +
                      "\nbody: " + utf8::lossy(reply.body));
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {  // nlohmann reports malformed JSON by exception
    throw util::Error(std::string("failed to parse world join response: ") + e.what());
  }
  // Valid JSON that is not an object, such as an array, is treated like a missing session.
  const auto session_it = document.is_object() ? document.find("session") : document.end();
  if (session_it == document.end() || !session_it->is_string())
    throw util::Error("world join response missing session");
  WorldJoin join{session_it->get<std::string>(), {}};
  // The document is an object here, since "session" was found in it; a missing or non-string
  // agent_id leaves it empty.
  if (const auto agent = document.find("agent_id"); agent != document.end() && agent->is_string()) {
    join.agent_id = agent->get<std::string>();
  }
  // When resuming, a server that hands back a different session is an error rather than a new
  // start.
  if (session && join.session != *session) {
    throw util::Error("resume error: expected world session " + *session + " but server returned " + join.session);
  }
  return join;
}

}  // namespace zorvane::world
