#pragma once

#include "app/state.hpp"
#include "async/asio.hpp"
#include "cloud_auth/session.hpp"

#include <memory>
#include <optional>

namespace zorvane::app {

// auth.json, or nothing; the read runs on the blocking pool. Throws util::Error.
async::Task<std::optional<cloud_auth::HumanSession>> read_stored_session(std::shared_ptr<const AppState> state);

}  // namespace zorvane::app
