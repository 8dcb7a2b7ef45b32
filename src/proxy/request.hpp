#pragma once

// The request side of the world capability proxy: reading one request from an agent, and the
// policy that decides which paths need a route.

#include "proxy/upstream.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::proxy {

// A request the proxy answers itself with this status and message.
class Refusal : public util::Error {
 public:
  Refusal(std::uint16_t status, const std::string& message) : util::Error(message), status_(status) {}
  std::uint16_t status() const { return status_; }

 private:
  std::uint16_t status_;
};

using Clock = std::chrono::steady_clock;

// Reads a request's head (at most 64 KiB before its blank line, in pieces of 4 KiB), waiting for
// it no later than `deadline`; the body holds what came with the head. Throws Refusal (400 unless
// said): "request headers are too large", "client closed request before headers completed",
// "failed to read request: {}", 408 "request headers were not received in time", "request method
// missing", "request target missing", "malformed request header" (CR, LF or NUL inside a line, a
// header name that is no token, a line without ":"), 411 "request body needs a Content-Length"
// (Transfer-Encoding without it).
HttpRequest read_request_head(int fd, Clock::time_point deadline);

// Reads the rest of the body of a request whose head read_request_head gave, up to exactly its
// Content-Length, waiting no later than `deadline`. Throws Refusal: 413 "request body is too large"
// when the Content-Length passes `most` (nothing is read then), 408 "request body was not received
// in time", 400 "failed to read request body: {}" (an early end: "unexpected end of file").
void read_request_body(int fd, HttpRequest& request, std::uint64_t most, Clock::time_point deadline);

// The request path made plain, so that what the policy sees is what the world serves: escapes of
// unreserved characters decoded, runs of "/" collapsed, "." and ".." resolved; the query ("?" on)
// kept as it is. Nothing when the path climbs above "/" or still holds "%2F", "%5C", a "%" that
// starts no escape, a backslash or a control character. A path not starting with "/" is returned
// as it is.
std::optional<std::string> normalize_request_path(std::string_view path);

// Whether a path (no query) needs one of the agent's routes: everything under "/api", "/replay"
// and "/sessions", and everything that is not a free path ("/chat", "/input", "/api.md",
// "/observe", "/skill.md", "/observe/image", "/chat/messages", "/assets/...", "/static/...").
bool path_needs_route(std::string_view path);

// Compares in a time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zorvane::proxy
