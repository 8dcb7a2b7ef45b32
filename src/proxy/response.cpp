/*
 * Pure parsing of the world's answer bytes for the forwarder. announced_end reads only a complete
 * head to tell the read loop where the answer ends, so it need not wait for the world's close.
 * relayed_answer then takes the whole buffer, drops the world's framing and connection headers,
 * decodes a chunked body or cuts a long one, and writes its own Content-Length and "Connection:
 * close", so the agent gets one answer of fixed length. Both read the status through status_code.
 */
#include "proxy/response.hpp"

#include "ascii/ascii.hpp"
#include "proxy/http_text.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <limits>
#include <vector>

namespace zorvane::proxy {

namespace {

std::string_view trimmed(std::string_view text) { return util::trim_unicode(text); }

// The status code of a status line such as "HTTP/1.1 204 No Content"; 0 when unreadable.
int status_code(std::string_view status_line) {
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  // Reads the three characters after the first space: "HTTP/1.1 204 No Content" gives 204, and a
  // missing or unreadable number gives 0.
  return parse_unsigned<int>(status_line.substr(space + 1, 3), 10, 999).value_or(0);
}

// A line the agent could split where the world did not.
bool splits_the_line(std::string_view line) {
  // The explicit length 3 keeps the NUL in the set. Built from the bare literal, the view would
  // stop at the NUL and check only CR and LF.
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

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
    // Any Transfer-Encoding leaves the end to the world's close, even on a HEAD, 204 or 304
    // answer. An unreadable Content-Length does the same at once, while a later readable one
    // replaces an earlier one.
    if (name == "transfer-encoding") return std::nullopt;
    if (name == "content-length") {
      length = parse_unsigned<std::uint64_t>(trimmed(lines[i].substr(colon + 1)), 10,
                                             std::numeric_limits<std::uint64_t>::max());
      if (!length) return std::nullopt;
    }
  }
  if (head_request || status == 204 || status == 304) return head_size;
  if (!length || *length > std::numeric_limits<std::size_t>::max() - head_size) return std::nullopt;
  // The check above keeps this sum from wrapping size_t. Example: "HTTP/1.1 200
  // OK\r\nContent-Length: 5\r\n\r\n" has its blank line at 34, so the head is 38 bytes and the
  // answer ends at 43.
  return head_size + static_cast<std::size_t>(*length);
}

std::string decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  // Each turn reads one hex size line (any ";" extension dropped), its data and the CRLF after it.
  // Example: "5\r\nhello\r\n0\r\n\r\n" appends "hello", moves to 10, then returns at the "0" line.
  // Trailers after the zero chunk are never read. Running out of bytes before a zero chunk ends in
  // "truncated".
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

RelayedAnswer relayed_answer(std::string_view answer, bool head_request) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) throw util::Error("upstream response headers missing");
  // Only the head is made valid UTF-8 before its lines are split; the body stays raw bytes.
  const std::string answer_head = utf8::lossy(answer.substr(0, head_end));
  const std::vector<std::string_view> lines = split_crlf(answer_head);
  const std::string_view status_line = lines.front();
  if (status_line.size() < 5 || !status_line.starts_with("HTTP/")) {
    throw util::Error("upstream response status line missing");
  }
  for (const std::string_view line : lines) {
    if (splits_the_line(line)) throw util::Error("upstream response header is malformed");
  }
  RelayedAnswer relayed;
  relayed.head = std::string(status_line) + "\r\n";
  bool chunked = false;
  std::optional<std::uint64_t> declared_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(lines[i].substr(0, colon));
    const std::string_view value = trimmed(lines[i].substr(colon + 1));
    const std::string lower = ascii::to_lower(name);
    if (lower == "transfer-encoding") {
      // "chunked" is matched anywhere in the raw value, in any case. The header itself is never
      // relayed, because the body goes out decoded.
      if (ascii::to_lower(lines[i].substr(colon + 1)).find("chunked") != std::string::npos) chunked = true;
      continue;
    }
    if (lower == "content-length") {
      // An unreadable Content-Length replaces an earlier one with nothing, and the body is then
      // relayed uncut.
      declared_length = parse_unsigned<std::uint64_t>(value, 10, std::numeric_limits<std::uint64_t>::max());
      continue;
    }
    if (hop_by_hop(lower) || lower == "connection") continue;
    relayed.head.append(name).append(": ").append(value).append("\r\n");
  }

  std::string_view body = answer.substr(head_end + 4);
  std::string decoded;
  if (chunked) {
    decoded = decode_chunked_body(body);
    body = decoded;
  } else if (declared_length) {
    // An answer cut short must not reach the agent as if whole; a HEAD answer and the statuses
    // without a body announce a length they never send.
    const int status = status_code(status_line);
    const bool bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless && body.size() < *declared_length) throw util::Error("upstream response is truncated");
    // Example: a declared length of 5 with 8 body bytes relays the first 5. A bodiless answer with
    // fewer bytes than it declared passes as it is.
    if (body.size() > *declared_length) body = body.substr(0, static_cast<std::size_t>(*declared_length));
  }
  // The length written is the relayed body's own size, for a HEAD too, whose body is then left out
  // below.
  relayed.head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_request) relayed.body = std::string(body);
  return relayed;
}

}  // namespace zorvane::proxy
