#pragma once

// One request as a handler sees it: the whole request, the path parameters the route matched
// (percent-decoded) and, once a handler accepts a WebSocket, the session that takes the
// connection over after the answer.

#include "async/asio.hpp"
#include "http/message.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::http {

namespace asio = boost::asio;

class Connection;
class WebSocket;
using WebSocketSession = std::function<async::Task<void>(std::shared_ptr<WebSocket>)>;

struct Exchange {
  Request request;
  std::vector<std::pair<std::string, std::string>> params;
  // Set by accept_websocket (websocket.hpp); the server runs it instead of writing the answer.
  WebSocketSession upgrade;
  // The subprotocol the upgrade's answer names, when not empty.
  std::string upgrade_protocol;
  // The largest message the upgraded socket takes from the peer.
  std::size_t upgrade_message_limit = 0;
  // A streamed route's connection (connection.hpp): the body is read from it, not `request`.
  Connection* connection = nullptr;

  // The parameter named in the route's pattern; empty when there is none of that name.
  std::string_view param(std::string_view name) const;
  // The path without the query, as it arrived (not decoded).
  std::string_view path() const;
  // The text after the first "?", or empty.
  std::string_view query() const;
};

using Handler = std::function<async::Task<Response>(Exchange&)>;

}  // namespace zorvane::http
