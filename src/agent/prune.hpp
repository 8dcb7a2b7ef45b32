#pragma once

// Artifacts of an agent that can be made again and so are removed when it stops.

#include <array>
#include <string_view>

namespace zorvane::agent {

// The workspace entries that count as reconstructable, in this order.
inline constexpr std::array<std::string_view, 4> kReconstructableWorkspaceNames{".venv", "node_modules", "__pycache__",
                                                                                ".pytest_cache"};

}  // namespace zorvane::agent
