#pragma once

// Host routing: a request whose Host is "{label}.localhost[:port]" goes to the server the label
// names, never to the app's own routes. The label is an open session's id (exactly), else the id
// of a run the daemon has registered (its id lower-cased equals the label) whose run file names a
// world port. The request is forwarded to 127.0.0.1 at that port, body streamed both ways, and a
// WebSocket upgrade is relayed (app/proxy). A label that names nothing gets 404
// {"error": "no preview or run named {label}"}. Port 0 and the app's own port are no targets.
// The daemon is asked, never started; the run file is read at every request, and which file a
// label names is remembered only while the daemon's run catalogue is watched and unchanged
// (app/run_routes.hpp).

#include "app/state.hpp"
#include "async/asio.hpp"
#include "http/exchange.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::app {

struct ProxyTarget {
  std::uint16_t port = 0;
  // Where "/" redirects to: a session's entry path, without its leading "/".
  std::optional<std::string> root_path;
};

// The target the label names; nothing when it names none. Never fails.
async::Task<std::optional<ProxyTarget>> subdomain_target(std::shared_ptr<const AppState> state, std::string label);

// The service's claim (http/server.hpp): the handler of a labelled request, or none.
async::Task<http::Handler> host_routing(std::shared_ptr<const AppState> state, const http::Request& request);

// 307 to "/{root_path}" and "?{query}" when the request had a query; a bare 502 when that is no
// header value.
http::Response redirect_to_root_path(const std::string& root_path, std::optional<std::string_view> query);

}  // namespace zorvane::app
