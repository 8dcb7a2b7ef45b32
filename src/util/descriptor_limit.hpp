#pragma once

#include <cstdint>

namespace zorvane::util {

// Raises the soft limit of open descriptors to the hard one, for servers that hold one per
// client; returns the soft limit now in force (the old one when it could not be raised).
std::uint64_t raise_descriptor_limit();

}  // namespace zorvane::util
