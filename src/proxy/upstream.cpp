/*
 * Carries one admitted agent request to the world and its answer back, blocking on the calling
 * thread. forward_request connects (an IPv4 literal directly, else through the resolver) and sends
 * the rebuilt head and body with one send_all. It reads the whole answer into memory, using
 * announced_end to know when to stop, reshapes it with relayed_answer, writes it to the agent and
 * ends the agent's connection through close_client. Beside it are the base-URL parser, the socket
 * helpers and the JSON error answer used for the proxy's own refusals.
 */
#include "proxy/upstream.hpp"

#include "proxy/http_text.hpp"
#include "proxy/response.hpp"
#include "util/error.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace zorvane::proxy {

namespace {

// The first read's room; a larger answer doubles it.
constexpr std::size_t kFirstRead = std::size_t{256} << 10;

[[noreturn]] void response_failed(const std::string& why) { throw util::Error("World proxy response failed: " + why); }

// Connects to an address given as numbers without asking the resolver; nothing when the host is
// a name. Throws as connect_upstream.
std::optional<util::UniqueFd> connect_numeric(const ParsedUrl& target) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  // Only a dotted IPv4 literal parses here; a name or an IPv6 literal falls through to
  // getaddrinfo.
  if (::inet_pton(AF_INET, target.host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw util::Error("World upstream request failed: " + util::os_error_text(errno));
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw util::Error("World upstream request failed: " + util::os_error_text(errno));
  return fd;
}

util::UniqueFd connect_upstream(const ParsedUrl& target) {
  if (std::optional<util::UniqueFd> numeric = connect_numeric(target)) return std::move(*numeric);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target.port);
  const int status = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw util::Error(std::string("World upstream request failed: ") + ::gai_strerror(status));
  int last_error = ECONNREFUSED;
  // Each address is tried in turn, and the error of the last failed one is what gets reported.
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    util::UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    int result;
    do {
      result = ::connect(fd.get(), address->ai_addr, address->ai_addrlen);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last_error = errno;
  }
  ::freeaddrinfo(found);
  throw util::Error("World upstream request failed: " + util::os_error_text(last_error));
}

}  // namespace

void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::optional<ParsedUrl> parse_http_url(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(text.substr(0, separator));
  std::string_view rest = text.substr(separator + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = parse_unsigned<unsigned>(authority.substr(colon + 1), 10, 65535);
    if (!port) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*port);
    url.host = std::string(authority.substr(0, colon));
  } else {
    url.host = std::string(authority);
    url.port = url.scheme == "https" ? 443 : 80;
  }
  if (url.host.empty()) return std::nullopt;
  std::string_view base = std::string_view(url.path).substr(0, url.path.find('?'));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  url.base_path = std::string(base);
  return url;
}

void send_all(int fd, std::string_view data, std::string_view more) {
  // One call for both parts: a small second write would otherwise wait for the peer's ACK.
  while (!data.empty() || !more.empty()) {
    // iovec takes non-const pointers, but sendmsg only reads these bytes.
    iovec parts[2] = {{const_cast<char*>(data.data()), data.size()}, {const_cast<char*>(more.data()), more.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw util::IoError::last_os_error();
    }
    auto done = static_cast<std::size_t>(sent);
    // A partial send is split between the parts. With 10 bytes of data and 5 more, a send of 12
    // empties data and drops 2 from more.
    const std::size_t from_data = std::min(done, data.size());
    data.remove_prefix(from_data);
    more.remove_prefix(done - from_data);
  }
}

void forward_request(util::UniqueFd client, HttpRequest request, const ParsedUrl& target, const std::string& path) {
  const util::UniqueFd upstream = connect_upstream(target);
  set_no_delay(upstream.get());
  // With these timeouts, a stalled world makes the recv or sendmsg below fail after 30 seconds
  // instead of holding the thread.
  const timeval timeout{30, 0};
  if (::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(upstream.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    throw util::Error(util::os_error_text(errno));
  }

  // The base path is joined to the admitted path: base "/base" and path "/api/x?y=1" send
  // "/base/api/x?y=1". Host, Connection and Content-Length are set here, so the agent's own values
  // for them are skipped below.
  std::string head = request.method + " " + target.base_path + path + " HTTP/1.1\r\nHost: " + target.host + ":" +
                     std::to_string(target.port) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (hop_by_hop(name) || name == "host" || name == "connection" || name == "content-length") continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  try {
    send_all(upstream.get(), head, request.body);
  } catch (const util::IoError& e) {
    throw util::Error(std::string("World upstream request failed: ") + e.what());
  }

  // The whole answer, in large pieces into memory that is not cleared first: up to the end its
  // head announces (the world's close is not awaited then), else until the world closes.
  std::size_t capacity = kFirstRead;
  std::size_t size = 0;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  std::optional<std::size_t> end;
  bool head_seen = false;
  for (;;) {
    if (end && size >= *end) break;
    // Once the end is known, the buffer grows once to hold it all; until then it doubles when
    // full. Example: an announced end of 300000 bytes grows the first 262144-byte buffer to
    // 300000. An answer with no length that fills 262144 bytes grows it to 524288.
    const std::size_t wanted = end ? std::max(*end, capacity) : (size == capacity ? capacity * 2 : capacity);
    if (wanted > capacity) {
      auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
      std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      capacity = wanted;
    }
    const ssize_t got = ::recv(upstream.get(), data.get() + size, capacity - size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw util::Error("World upstream response failed: " + util::os_error_text(errno));
    }
    // The world's close ends the answer. What was read so far goes to relayed_answer, which
    // rejects it if it is shorter than its own Content-Length.
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    // The head is searched for after each read until it is found, and announced_end is asked only
    // then. If it gives nothing, the loop reads until the close.
    if (!head_seen && std::string_view(data.get(), size).find("\r\n\r\n") != std::string_view::npos) {
      head_seen = true;
      end = announced_end(std::string_view(data.get(), size), request.method == "HEAD");
    }
  }
  RelayedAnswer relayed;
  try {
    relayed = relayed_answer(std::string_view(data.get(), size), request.method == "HEAD");
  } catch (const util::Error& e) {
    // When relayed_answer throws, the client has received nothing; both failures here carry the
    // "World proxy response failed" prefix.
    response_failed(e.what());
  }
  try {
    send_all(client.get(), relayed.head, relayed.body);
  } catch (const util::IoError& e) {
    response_failed(e.what());
  }
  close_client(std::move(client));
}

void close_client(util::UniqueFd connection) {
  constexpr std::size_t kMostDrained = 1 << 20;
  ::shutdown(connection.get(), SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char piece[4096];
  for (std::size_t drained = 0; drained < kMostDrained;) {
    // The poll timeout is whatever remains of the one second, recomputed on each turn. The loop
    // also ends at end of file, on an error, or after 1 MiB has been drained.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{connection.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::recv(connection.get(), piece, sizeof piece, 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

std::optional<std::string> write_json_response(int fd, std::uint16_t status, std::string_view message, bool head) {
  // Statuses outside this list get the reason "Error".
  std::string_view reason = "Error";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      break;
  }
  std::string body = "{\"error\":\"";
  for (const char c : message) {
    switch (c) {
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\b':
        body += "\\b";
        break;
      case '\f':
        body += "\\f";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\r':
        body += "\\r";
        break;
      case '\t':
        body += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          body += "\\u00";
          body += kHex[(c >> 4) & 0xf];
          body += kHex[c & 0xf];
        } else {
          body += c;
        }
    }
  }
  body += "\"}\n";
  // Content-Length is the JSON body's size even when a HEAD request gets the head alone.
  const std::string answer_head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  try {
    send_all(fd, answer_head, head ? std::string_view() : std::string_view(body));
  } catch (const util::IoError& e) {
    // A write failure is returned rather than thrown, so callers may ignore it.
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace zorvane::proxy
