/*
 * Reads the daemon's auth file through cloud_auth::read_session on the blocking pool, with the
 * path copied into the lambda.
 */
#include "app/account/auth_file.hpp"

#include "async/blocking.hpp"

namespace zorvane::app::account {

async::Task<std::optional<cloud_auth::HumanSession>> read_auth_file(ContextRef state) {
  auto path = state->daemon_paths.auth();
  auto read = [path] { return cloud_auth::read_session(path); };
  co_return co_await async::run_blocking(state->blocking, read);
}

}  // namespace zorvane::app::account
