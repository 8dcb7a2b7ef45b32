/*
 * Shared helpers for the run tests: a clock and ID source that repeat exactly, a sorted directory
 * listing, fixture copying, and byte-for-byte comparison with golden files in the source tree's
 * test data folder.
 */
#include "run_test_support.hpp"

#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zorvane::run::test {

namespace fs = std::filesystem;

RunEnvironment fixed_environment() {
  // The counters live in shared_ptrs, so every copy of the returned environment advances the same
  // sequence.
  auto ticks = std::make_shared<int>(0);
  auto ids = std::make_shared<int>(0);
  const TimePoint start = std::chrono::sys_days{std::chrono::December / 12 / 2026} + std::chrono::hours(7) +
                          std::chrono::minutes(30) + std::chrono::seconds(25) + std::chrono::milliseconds(123);
  // Each clock reading returns start plus the number of earlier readings in seconds, and each ID
  // ends in the next number, padded to twelve digits.
  return RunEnvironment{
      [ticks, start] { return start + std::chrono::seconds((*ticks)++); },
      [ids] { return fmt::format("00000000-0000-4000-8000-{:012}", ++*ids); },
  };
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Sorted so comparisons do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_text(const fs::path& path) { return zorvane::test::read_file(path); }

void copy_fixture(const std::string& name, const fs::path& target) {
  fs::create_directories(target);
  fs::copy(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / name, target, fs::copy_options::recursive);
}

void expect_golden(const fs::path& file, const std::string& golden_name) {
  const fs::path golden = zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / golden_name;
  const std::string actual = file_text(file);
  // Returns before comparing, so a run that rewrites golden files cannot fail on them.
  if (std::getenv("ZORVANE_UPDATE_GOLDEN")) {
    zorvane::test::write_file(golden, actual);
    return;
  }
  EXPECT_EQ(actual, file_text(golden)) << "golden file " << golden_name;
}

}  // namespace zorvane::run::test
