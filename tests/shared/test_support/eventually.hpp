#pragma once

#include <chrono>
#include <functional>

namespace zorvane::test {

// Checks the condition every few milliseconds until it holds; false at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zorvane::test
