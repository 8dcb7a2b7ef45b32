#pragma once

// Routes by method and path. A pattern is "/"-separated segments: a literal, "{name}" (exactly
// one non-empty segment) or, last, "{*name}" (the rest of the path, one or more segments).
// Matching is exact and case-sensitive ("/a/" is not "/a"); where several patterns fit, a literal
// segment wins over "{name}", which wins over "{*name}". Parameters reach the handler
// percent-decoded; one that is not UTF-8 once decoded is a 400 rejection.
//
// A matching path without the request's method answers 405 with Allow (HEAD is served by the GET
// handler); no matching path goes to the fallback. A Rejection thrown by a handler (an extractor
// that cannot read the request) becomes its plain-text answer.
//
// A route added with Body::Streamed takes the connection (connection.hpp): the server hands it
// the request's head before reading the body, so no body limit applies to it.
//
// Built once, then only read: dispatch may run on many threads at once.

#include "async/asio.hpp"
#include "http/exchange.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::http {

enum class Body { Whole, Streamed };

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Throws std::logic_error for a malformed pattern or a method given twice on one pattern. The
  // mark is the service's own property of the route, read back by mark() before the body is.
  void add(Method method, std::string_view pattern, Handler handler, Body body = Body::Whole, std::uint8_t mark = 0);
  void fallback(Handler handler);

  async::Task<Response> dispatch(Exchange& exchange) const;
  // Whether the route that would serve this method and target (query included) streams.
  bool streams(Method method, std::string_view target) const;
  // The mark of the route that would serve this method and target; 0 when none would.
  std::uint8_t mark(Method method, std::string_view target) const;

 private:
  struct Node;
  // The node whose pattern the target's path matches, or none.
  const Node* find(std::string_view target) const;

  std::unique_ptr<Node> root_;
  Handler fallback_;
};

}  // namespace zorvane::http
