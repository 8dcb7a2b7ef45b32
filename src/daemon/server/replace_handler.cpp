/*
 * Turns the outcome of replace_daemon into a handler answer: the response on success, or an error
 * answer with the replacement-failed code and the error's text when util::Error escapes.
 */
#include "daemon/server/handlers.hpp"
#include "daemon/server/replace_daemon.hpp"
#include "util/error.hpp"

namespace zorvane::daemon::server {

async::Task<HandlerResult> handle_replace_daemon(SharedState state,
                                                 daemon_api::protocol::ReplaceDaemonRequest request) {
  try {
    daemon_api::protocol::ReplaceDaemonResponse response =
        co_await replace_daemon(std::move(state), std::move(request));
    co_return daemon_api::protocol::ResponseBody{std::move(response)};
  } catch (const util::Error& error) {
    co_return ErrorAnswer{std::string(daemon_api::protocol::error_code::kDaemonReplacementFailed), error.what()};
  }
}

}  // namespace zorvane::daemon::server
