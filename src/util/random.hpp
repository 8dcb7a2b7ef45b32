#pragma once

#include <cstddef>

namespace zorvane::util {

// Fills the buffer from the kernel's cryptographically secure generator. Throws IoError.
void fill_random(void* buffer, std::size_t size);

}  // namespace zorvane::util
