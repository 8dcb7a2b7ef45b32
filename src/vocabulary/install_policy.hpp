#pragma once

#include "json/codec.hpp"

#include <cstdint>

namespace zorvane::vocabulary {

// What happens when a provider's command-line program is not installed.
enum class InstallPolicy : std::uint8_t { Never, Prompt, IfMissing };
ZORVANE_ENUM(InstallPolicy, "never", "prompt", "if-missing")

}  // namespace zorvane::vocabulary
