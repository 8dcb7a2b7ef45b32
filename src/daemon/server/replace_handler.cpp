#include "daemon/server/handlers.hpp"
#include "daemon/server/replace_daemon.hpp"

#include "util/error.hpp"

namespace zorvane::daemon::server {

async::Task<HandlerResult> handle_replace_daemon(SharedState state, protocol::ReplaceDaemonRequest request) {
  std::optional<std::string> failure;
  protocol::ReplaceDaemonResponse response;
  try {
    response = co_await replace_daemon(std::move(state), std::move(request));
  } catch (const util::Error& error) {
    failure = error.what();
  }
  if (failure) co_return ErrorAnswer{std::string(protocol::error_code::kDaemonReplacementFailed), std::move(*failure)};
  co_return protocol::ResponseBody{std::move(response)};
}

}  // namespace zorvane::daemon::server
