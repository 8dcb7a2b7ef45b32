#pragma once

#include "app/account/context.hpp"
#include "async/asio.hpp"
#include "cloud_auth/session.hpp"

#include <memory>
#include <optional>

namespace zorvane::app::account {

// auth.json, or nothing; the read runs on the blocking pool. Throws util::Error.
async::Task<std::optional<cloud_auth::HumanSession>> read_auth_file(ContextRef state);

}  // namespace zorvane::app::account
