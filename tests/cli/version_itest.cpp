/*
 * Runs the built binary with --version and checks its whole standard output, read through a pipe,
 * against one exact line.
 */
#include "test_support/build_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 256> buffer{};
  // A failed popen leaves pipe null, so nothing is read and an empty string fails the comparison.
  while (pipe != nullptr && fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    out += buffer.data();
  }
  if (pipe != nullptr) {
    pclose(pipe);
  }
  return out;
}

TEST(Version, PrintsTheBuildVersion) {
  EXPECT_EQ(run_capture(std::string(zorvane::test::zorvane_bin()) + " --version"), "zorvane 0.1.3\n");
}

}  // namespace
