#include "util/deadline.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::util {
namespace {

// A deadline already past asks once and does not wait.
TEST(ReadableBefore, ADescriptorIsReadableOnceItHasBytesOrItsWriterClosed) {
  const auto now = std::chrono::steady_clock::now();
  auto [read_end, write_end] = make_pipe();
  EXPECT_FALSE(readable_before(read_end.get(), now));
  write_all(write_end.get(), "1");
  EXPECT_TRUE(readable_before(read_end.get(), now));
  char byte = 0;
  ASSERT_EQ(read_some(read_end.get(), &byte, 1), 1u);
  write_end.reset();
  EXPECT_TRUE(readable_before(read_end.get(), now)) << "an end of file is readable";
}

}  // namespace
}  // namespace zorvane::util
