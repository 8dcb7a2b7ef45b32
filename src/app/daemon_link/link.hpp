#pragma once

// The web app's one way to the daemon. No connection is shared: each handler opens one for its
// one request, each terminal socket one for its life, the catalogue watch the ones it keeps while
// it works. Whether a connection may start the daemon is the caller's policy: the browser's
// routes and the catalogue watch start one when none answers; host routing and the agent
// sessions' look-ups never do.

#include "async/asio.hpp"
#include "daemon_api/client/async_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string_view>
#include <utility>

namespace zorvane::app::daemon_link {

namespace asio = boost::asio;

using daemon_api::client::AsyncDaemonClient;

enum class Start : bool { Never, IfNone };

// What a link to the daemon needs: where it is, the blocking pool for the launcher, and how long
// an answer may take ("timed out waiting for the daemon to answer" after that).
struct DaemonLink {
  daemon_api::paths::DaemonPaths paths;
  asio::any_io_executor blocking;
  std::chrono::steady_clock::duration answer_limit = daemon_api::client::kAnswerLimit;
};

// A handshaken connection: the running daemon's, or with Start::IfNone, when none answers, one
// made after the launcher started it (daemon_api::client::connect_or_start_async). Throws
// error::Error with the client's or the launcher's text, unchanged.
async::Task<AsyncDaemonClient> connect(DaemonLink link, Start start);

// One request on a connection of its own, its answer awaited for the link's limit: the record of
// R's answer kind. Throws error::Error: the connect's text, an error answer's message, or
// `invalid` for another kind of answer.
template <daemon_api::protocol::RequestKind R>
async::Task<typename R::Answer> request(DaemonLink link, R params, Start start = Start::IfNone,
                                        std::string_view invalid = R::kInvalidAnswer) {
  AsyncDaemonClient client = co_await connect(link, start);
  co_return co_await client.request(std::move(params), link.answer_limit, invalid);
}

}  // namespace zorvane::app::daemon_link
