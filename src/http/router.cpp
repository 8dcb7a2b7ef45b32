/*
 * Builds a tree of path segments from route patterns and walks it to pick each request's handler.
 * add splits a pattern and descends through it, creating literal, parameter or rest children as
 * needed, then records the handler, body mode and mark for the method at the end node. find and
 * dispatch split the target's path the same way and match it recursively, trying literal segments
 * first and collecting the raw parameter values. dispatch then picks the method's handler, answers
 * 405, or goes to the fallback. It percent-decodes the parameters into the exchange and turns a
 * thrown Rejection into its answer.
 */
#include "http/router.hpp"

#include "http/percent.hpp"
#include "http/rejection.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zorvane::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;  // "{name}"
  std::string rest_name;
  std::unique_ptr<Node> rest;  // "{*name}", always an end
  // add fills these three maps together, so each method key here also has a body mode and a mark.
  // An inner node may have no methods.
  std::map<Method, Handler> methods;
  std::map<Method, Body> bodies;
  std::map<Method, std::uint8_t> marks;
};

namespace {

// The caller must ensure a leading '/'. "/" gives [""], "/a/b" gives ["a","b"], and "/a/" gives
// ["a",""]. A trailing slash is therefore a segment of its own.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> segments;
  // The leading "/" is not a separator: "/" is one empty segment.
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Methods come in map order. HEAD is added after GET when HEAD has no handler of its own, matching
// dispatch's fallback from HEAD to GET. {GET, POST} gives "GET,HEAD,POST".
std::string allow_header(const std::map<Method, Handler>& methods) {
  std::string allow;
  auto add = [&](Method m) {
    if (!allow.empty()) allow += ",";
    allow += std::string(beast_http::to_string(m));
  };
  for (const auto& entry : methods) {
    add(entry.first);
    if (entry.first == Method::get && !methods.contains(Method::head)) add(Method::head);
  }
  return allow;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::add(Method method, std::string_view pattern, Handler handler, Body body, std::uint8_t mark) {
  // split drops the first character without looking, so that character must be '/'.
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must start with /");
  std::vector<std::string_view> segments = split(pattern);
  Node* node = root_.get();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      std::string_view name = segment.substr(1, segment.size() - 2);
      if (name.starts_with('*')) {
        // Matching ends at a rest node, so nothing may follow it.
        if (i + 1 != segments.size()) throw std::logic_error("{*rest} must be the last segment");
        if (!node->rest) node->rest = std::make_unique<Node>();
        node->rest_name = std::string(name.substr(1));
        node = node->rest.get();
      } else {
        // One parameter child is shared by every pattern through this node, and it keeps a single
        // name.
        if (!node->param)
          node->param = std::make_unique<Node>();
        else if (node->param_name != name)
          throw std::logic_error("two names for one path parameter");
        node->param_name = std::string(name);
        node = node->param.get();
      }
      continue;
    }
    auto it = node->literals.find(segment);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  // A duplicate method throws before bodies and marks are touched, so the three maps stay in step.
  if (!node->methods.emplace(method, std::move(handler)).second) throw std::logic_error("route given twice");
  node->bodies.emplace(method, body);
  node->marks.emplace(method, mark);
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

namespace {

using Raw = std::vector<std::pair<std::string_view, std::string_view>>;

template <class N>
const N* match(const N* node, const std::vector<std::string_view>& segments, std::size_t i, std::string_view path_rest,
               Raw& params) {
  // Only a node with a method ends a route. With just "/a/b" added, "/a" stops at an inner node
  // and fails.
  if (i == segments.size()) return node->methods.empty() ? nullptr : node;
  std::string_view segment = segments[i];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    // skip removes the segment and its '/' from path_rest, leaving the raw text not yet matched.
    // For "/files/a/b" it goes "files/a/b", then "a/b".
    std::size_t skip = segment.size() + (i + 1 < segments.size() ? 1 : 0);
    if (const N* found = match(it->second.get(), segments, i + 1, path_rest.substr(skip), params)) return found;
  }
  // An empty segment never binds a parameter. On failure the pushed value is popped, so the rest
  // branch sees only the parameters that still hold.
  if (node->param && !segment.empty()) {
    params.emplace_back(node->param_name, segment);
    std::size_t skip = segment.size() + (i + 1 < segments.size() ? 1 : 0);
    if (const N* found = match(node->param.get(), segments, i + 1, path_rest.substr(skip), params)) return found;
    params.pop_back();
  }
  // The rest of the raw text, slashes included, binds to the rest name. "/files/{*p}" against
  // "/files/a/b" gives p = "a/b", while "/files/" leaves "" and fails.
  if (node->rest && !path_rest.empty() && !node->rest->methods.empty()) {
    params.emplace_back(node->rest_name, path_rest);
    return node->rest.get();
  }
  return nullptr;
}

}  // namespace

namespace {

// The value a route serving `method` (HEAD: GET's, unless it has its own) keeps in `values`.
template <class T>
std::optional<T> value_for(const std::map<Method, T>& values, Method method) {
  auto found = values.find(method);
  if (found == values.end() && method == Method::head) found = values.find(Method::get);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

const Router::Node* Router::find(std::string_view target) const {
  // Without a '?', find gives npos and the whole target is the path.
  std::string path(target.substr(0, target.find('?')));
  if (path.empty() || path.front() != '/') return nullptr;
  Raw raw;
  return match(root_.get(), split(path), 0, std::string_view(path).substr(1), raw);
}

bool Router::streams(Method method, std::string_view target) const {
  const Node* node = find(target);
  // HEAD uses GET's body mode unless HEAD has its own.
  return node && value_for(node->bodies, method) == Body::Streamed;
}

std::uint8_t Router::mark(Method method, std::string_view target) const {
  const Node* node = find(target);
  // No route, or no entry for the method, gives 0, the same as a route added without a mark.
  return node ? value_for(node->marks, method).value_or(0) : 0;
}

async::Task<Response> Router::dispatch(Exchange& exchange) const {
  std::string path(exchange.path());
  const Node* node = nullptr;
  Raw raw;
  if (!path.empty() && path.front() == '/') {
    std::vector<std::string_view> segments = split(path);
    node = match(root_.get(), segments, 0, std::string_view(path).substr(1), raw);
  }
  if (!node) {
    // Without a fallback, an unmatched path is a plain-text 404.
    if (!fallback_) co_return text_response(Status::not_found, "Not found");
    co_return co_await fallback_(exchange);
  }
  Method method = exchange.request.method();
  auto handler = node->methods.find(method);
  if (handler == node->methods.end() && method == Method::head) handler = node->methods.find(Method::get);
  if (handler == node->methods.end()) {
    // The path exists but the method does not: 405 with no body, at the request's version, with
    // Allow listing the route's methods.
    Response refused(Status::method_not_allowed, exchange.request.version());
    refused.set(beast_http::field::allow, allow_header(node->methods));
    co_return refused;
  }
  // Cleared so that values from an earlier use of this exchange do not stay.
  exchange.params.clear();
  for (const auto& [name, value] : raw) {
    // Decoded without plus_is_space, so '+' in a path stays '+'. A value like "%FF" is not UTF-8
    // and answers 400, quoting the raw text.
    std::optional<std::string> decoded = percent_decode(value);
    if (!decoded) {
      co_return rejection_response(Status::bad_request,
                                   "Invalid URL: Cannot parse `" + std::string(value) + "` to a `String`");
    }
    exchange.params.emplace_back(std::string(name), std::move(*decoded));
  }
  // A handler's refusal to read the request becomes its answer here, outside any catch block
  // that would need to await.
  std::optional<Response> refused;
  try {
    co_return co_await handler->second(exchange);
  } catch (const Rejection& rejection) {
    refused = rejection_response(rejection);
  }
  co_return std::move(*refused);
}

}  // namespace zorvane::http
