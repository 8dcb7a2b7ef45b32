/*
 * Test helpers for the archive tests. craft_archive runs the fixtures/craft_archive.py script
 * through util::Command to write crafted.tar.gz into `dir`, then returns that file's bytes. tree
 * lists what an extraction left behind, so a test can compare it with an expected list.
 */
#include "archive_support.hpp"

#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvane::world::test {

std::string craft_archive(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
  const std::filesystem::path out = dir / "crafted.tar.gz";
  util::Command command("python3");
  command.arg(std::string(zorvane::test::source_dir()) + "/tests/world/fixtures/craft_archive.py")
      .arg(out.string())
      .args(entries);
  const util::Output result = command.output();
  // A failing script only marks the test failed; the function still goes on to read the output
  // path.
  EXPECT_TRUE(result.status.success()) << result.stderr_data;
  return zorvane::test::read_file(out);
}

std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable `dir` into the end iterator, so the
  // result is an empty list instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorvane::world::test
