#include "http/websocket.hpp"

#include "http/rejection.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <string_view>
#include <utility>

namespace zorvane::http {

namespace {

// Whether a comma-separated header value holds `token`, compared without case.
bool has_token(const Request& request, beast_http::field field, std::string_view token) {
  auto value = request[field];
  std::string_view rest(value.data(), value.size());
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::algorithm::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool is_upgrade_request(const Request& request) { return has_token(request, beast_http::field::upgrade, "websocket"); }

Response accept_websocket(Exchange& exchange, WebSocketSession session) {
  const Request& request = exchange.request;
  if (request.method() != Method::get) {
    return rejection_response(Status::method_not_allowed, "Request method must be `GET`");
  }
  if (!has_token(request, beast_http::field::connection, "upgrade")) {
    return rejection_response(Status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!is_upgrade_request(request)) {
    return rejection_response(Status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (request[beast_http::field::sec_websocket_version] != "13") {
    return rejection_response(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (request.find(beast_http::field::sec_websocket_key) == request.end()) {
    return rejection_response(Status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  exchange.upgrade = std::move(session);
  return Response(Status::switching_protocols, request.version());
}

}  // namespace zorvane::http
