#pragma once

// The world's answer as the capability proxy reads it: where it ends, and what the agent is sent
// for it. Pure functions over the bytes received; the forwarder (upstream.hpp) does the I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::proxy {

// Where an answer ends, counted from its first byte, when its complete head says so: the head
// alone for HEAD, 204 and 304, else the head and its Content-Length (the last one given). Nothing
// for an interim answer, a body with a Transfer-Encoding or without a length, or a head that
// cannot be read: the world's close then ends it.
std::optional<std::size_t> announced_end(std::string_view received, bool head_request);

// The body of a chunked answer (the bytes after its head), decoded up to the zero-size chunk.
// Throws util::Error: "chunked upstream response is truncated", "chunked upstream response has an
// invalid chunk size", "chunked upstream response is too large".
std::string decode_chunked_body(std::string_view body);

struct RelayedAnswer {
  // The status line and the world's headers without the connection-level ones, then the proxy's
  // own Content-Length and "Connection: close", and the blank line.
  std::string head;
  // Empty for a HEAD request.
  std::string body;
};

// What the agent is sent for the world's whole answer: a chunked body decoded, a body longer than
// its Content-Length cut to it. Throws util::Error: "upstream response headers missing",
// "upstream response status line missing", "upstream response header is malformed" (a bare CR or
// LF, or a NUL, in a line), "upstream response is truncated" (a body shorter than its
// Content-Length, unless the request or the status has none), or a chunked body's error.
RelayedAnswer relayed_answer(std::string_view answer, bool head_request);

}  // namespace zorvane::proxy
