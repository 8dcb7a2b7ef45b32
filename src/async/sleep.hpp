#pragma once

#include "async/asio.hpp"

#include <chrono>

namespace zorvane::async {

// A timer wait on the calling coroutine's executor; a cancelled wait throws, as any Asio
// operation awaited with use_awaitable does.
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace zorvane::async
