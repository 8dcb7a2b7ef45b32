#pragma once

// The forwarding half of the world capability proxy: the URL parser for the world's base URL and
// absolute request targets, the request record, the forwarder that sends one admitted request to
// the world over a fresh connection and relays its answer, and the JSON error answer. Blocking
// socket work on the calling thread; nothing is shared.

#include "util/fd.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::proxy {

struct ParsedUrl {
  // As written, not lower-cased.
  std::string scheme;
  std::string host;
  // The path up to its "?" without trailing "/"; empty for "/" or no path.
  std::string base_path;
  // From the first "/" after the host, query included; "/" when there is none.
  std::string path;
  // The explicit port, else 443 for "https", else 80.
  std::uint16_t port = 80;
};

// Nothing when the text has no "://", an empty host or a port that is no 16-bit number.
std::optional<ParsedUrl> parse_http_url(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string target;
  // Names lower-cased, values trimmed; the last line of a name counts.
  std::map<std::string, std::string> headers;
  std::string body;
};

// Sends the request to the world at `path` (the admitted path, query included) below the
// target's base path, with its own host, connection and length headers and without the
// connection-level ones, then relays the world's whole answer with its own length and
// "Connection: close". Closes both connections. On failure nothing is written to the client and
// util::Error says why: "World upstream request failed: {}", "World upstream response failed:
// {}", "World proxy response failed: {}" (the answer's head missing or broken, a broken chunked
// body, an answer shorter than its own Content-Length: "upstream response is truncated", or the
// write to the client), or the system's text when the read timeout cannot be set.
void forward_request(util::UniqueFd client, HttpRequest request, const ParsedUrl& target, const std::string& path);

// Writes one complete error answer: the status, {"error":message} and a line feed as JSON,
// "Connection: close"; a HEAD request gets the head only. Returns the write error's text, if any;
// the connection stays open.
std::optional<std::string> write_json_response(int fd, std::uint16_t status, std::string_view message, bool head);

// Writes all bytes of `data` and then `more` to a socket, never raising SIGPIPE. Throws
// util::IoError.
void send_all(int fd, std::string_view data, std::string_view more = {});

// Small answers go out at once instead of waiting on Nagle's algorithm.
void set_no_delay(int fd);

// Ends an agent's connection after its answer: the sending side first, then what the agent still
// sends is read and dropped (for a second at most), so that closing with unread bytes does not
// reset the connection and take the answer with it.
void close_client(util::UniqueFd connection);

}  // namespace zorvane::proxy
