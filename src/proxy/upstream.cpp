#include "proxy/upstream.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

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
#include <limits>
#include <memory>
#include <vector>

namespace zorvane::proxy {

namespace {

// Header names that belong to one connection and are never passed on (besides those the proxy
// writes itself).
constexpr std::string_view kHopByHop[] = {"te",
                                          "trailer",
                                          "upgrade",
                                          "keep-alive",
                                          "proxy-connection",
                                          "transfer-encoding",
                                          "proxy-authenticate",
                                          "proxy-authorization"};

bool hop_by_hop(std::string_view lower_name) {
  for (std::string_view name : kHopByHop) {
    if (name == lower_name) return true;
  }
  return false;
}

// Digits only after an optional "+"; nothing when empty or above `max`.
template <typename Number>
std::optional<Number> parse_unsigned(std::string_view text, int base, Number max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Number value = 0;
  for (char c : text) {
    const int digit = base == 16 ? ascii::hex_digit_value(c) : (ascii::is_digit(c) ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    if (value > (max - static_cast<Number>(digit)) / static_cast<Number>(base)) return std::nullopt;
    value = value * static_cast<Number>(base) + static_cast<Number>(digit);
  }
  return value;
}

std::string_view trimmed(std::string_view text) { return util::trim_unicode(text); }

std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

// The first read's room; a larger answer doubles it.
constexpr std::size_t kFirstRead = std::size_t{256} << 10;

[[noreturn]] void response_failed(const std::string& why) { throw util::Error("World proxy response failed: " + why); }

// Connects to an address given as numbers without asking the resolver; nothing when the host is
// a name. Throws as connect_upstream.
std::optional<util::UniqueFd> connect_numeric(const ParsedUrl& target) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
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

namespace {

// The status code of a status line such as "HTTP/1.1 204 No Content"; 0 when unreadable.
int status_code(std::string_view status_line) {
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  return parse_unsigned<int>(status_line.substr(space + 1, 3), 10, 999).value_or(0);
}

// Where an answer ends, counted from its first byte, when its complete head says so: the head
// alone for HEAD, 204 and 304, else the head and its Content-Length (the last one given). Nothing
// for an interim answer, a body with a Transfer-Encoding or without a length, or a head that
// cannot be read: the world's close then ends it.
std::optional<std::size_t> announced_end(std::string_view received, bool head_request) {
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> lines = split_crlf(received.substr(0, head_end));
  const int status = status_code(lines.front());
  // An interim answer is followed by the final one: read on until the close, as before.
  if (status == 0 || status / 100 == 1) return std::nullopt;
  const std::size_t head_size = head_end + 4;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii::to_lower(trimmed(lines[i].substr(0, colon)));
    if (name == "transfer-encoding") return std::nullopt;
    if (name == "content-length") {
      length = parse_unsigned<std::uint64_t>(trimmed(lines[i].substr(colon + 1)), 10,
                                             std::numeric_limits<std::uint64_t>::max());
      if (!length) return std::nullopt;
    }
  }
  if (head_request || status == 204 || status == 304) return head_size;
  if (!length || *length > std::numeric_limits<std::size_t>::max() - head_size) return std::nullopt;
  return head_size + static_cast<std::size_t>(*length);
}

}  // namespace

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

std::string decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  while (body.size() - at >= 2) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) throw util::Error("chunked upstream response is truncated");
    const std::string line = utf8::lossy(body.substr(at, line_end - at));
    const std::string_view size_text = trimmed(std::string_view(line).substr(0, line.find(';')));
    const auto size = parse_unsigned<std::uint64_t>(size_text, 16, std::numeric_limits<std::uint64_t>::max());
    if (!size) throw util::Error("chunked upstream response has an invalid chunk size");
    if (*size == 0) return out;
    const std::size_t data = line_end + 2;
    if (*size > std::numeric_limits<std::size_t>::max() - data) {
      throw util::Error("chunked upstream response is too large");
    }
    const std::size_t data_end = data + *size;
    if (data_end > body.size() || body.size() - data_end < 2 || body.substr(data_end, 2) != "\r\n") {
      throw util::Error("chunked upstream response is truncated");
    }
    out.append(body.substr(data, *size));
    at = data_end + 2;
  }
  throw util::Error("chunked upstream response is truncated");
}

void send_all(int fd, std::string_view data, std::string_view more) {
  // One call for both parts: a small second write would otherwise wait for the peer's ACK.
  while (!data.empty() || !more.empty()) {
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
    const std::size_t from_data = std::min(done, data.size());
    data.remove_prefix(from_data);
    more.remove_prefix(done - from_data);
  }
}

void forward_request(util::UniqueFd client, HttpRequest request, const ParsedUrl& target, const std::string& path) {
  const util::UniqueFd upstream = connect_upstream(target);
  set_no_delay(upstream.get());
  const timeval timeout{30, 0};
  if (::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    throw util::Error(util::os_error_text(errno));
  }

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
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (!head_seen && std::string_view(data.get(), size).find("\r\n\r\n") != std::string_view::npos) {
      head_seen = true;
      end = announced_end(std::string_view(data.get(), size), request.method == "HEAD");
    }
  }
  const std::string_view answer(data.get(), size);

  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) response_failed("upstream response headers missing");
  const std::string answer_head = utf8::lossy(answer.substr(0, head_end));
  const std::vector<std::string_view> lines = split_crlf(answer_head);
  const std::string_view status_line = lines.front();
  if (status_line.size() < 5 || !status_line.starts_with("HTTP/")) {
    response_failed("upstream response status line missing");
  }
  std::string relayed = std::string(status_line) + "\r\n";
  bool chunked = false;
  std::optional<std::uint64_t> declared_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(lines[i].substr(0, colon));
    const std::string_view value = trimmed(lines[i].substr(colon + 1));
    const std::string lower = ascii::to_lower(name);
    if (lower == "transfer-encoding") {
      if (ascii::to_lower(lines[i].substr(colon + 1)).find("chunked") != std::string::npos) chunked = true;
      continue;
    }
    if (lower == "content-length") {
      declared_length = parse_unsigned<std::uint64_t>(value, 10, std::numeric_limits<std::uint64_t>::max());
      continue;
    }
    if (hop_by_hop(lower) || lower == "connection") continue;
    relayed.append(name).append(": ").append(value).append("\r\n");
  }

  std::string_view body = answer.substr(head_end + 4);
  std::string decoded;
  if (chunked) {
    try {
      decoded = decode_chunked_body(body);
    } catch (const util::Error& e) {
      response_failed(e.what());
    }
    body = decoded;
  } else if (declared_length) {
    // An answer cut short must not reach the agent as if whole; a HEAD answer and the statuses
    // without a body announce a length they never send.
    const int status = status_code(status_line);
    const bool bodiless = request.method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless && body.size() < *declared_length) response_failed("upstream response is truncated");
    if (body.size() > *declared_length) body = body.substr(0, static_cast<std::size_t>(*declared_length));
  }
  relayed += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  try {
    send_all(client.get(), relayed, request.method == "HEAD" ? std::string_view() : body);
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
    case 411:
      reason = "Length Required";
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
  const std::string answer_head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  try {
    send_all(fd, answer_head, head ? std::string_view() : std::string_view(body));
  } catch (const util::IoError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace zorvane::proxy
