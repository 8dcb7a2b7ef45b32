#pragma once

#include <filesystem>

namespace zorvane::replay {

// The transcript fixtures every replay test reads.
inline const std::filesystem::path kFixtures = std::filesystem::path(ZORVANE_SOURCE_DIR) / "tests/replay/fixtures";

}  // namespace zorvane::replay
