#pragma once

#include "test_support/build_paths.hpp"

#include <filesystem>

namespace zorvane::replay {

// The transcript fixtures every replay test reads.
inline const std::filesystem::path kFixtures = zorvane::test::source_dir() / "tests/replay/fixtures";

}  // namespace zorvane::replay
