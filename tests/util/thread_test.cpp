#include "test_support/eventually.hpp"
#include "util/fd.hpp"
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorvane::util {
namespace {

std::string this_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, RunsItsBodyNamedAndTellsWhetherItFaulted) {
  std::string seen;
  Thread named = Thread::start("zorvane-a-long-thread-name", kSocketThreadStack, [&] { seen = this_thread_name(); });
  EXPECT_FALSE(named.join());
  EXPECT_EQ(seen, "zorvane-a-long-");  // the 15 bytes the system keeps

  Thread faulting = Thread::start("faulting", 0, [] { throw std::runtime_error("foreign"); });
  EXPECT_TRUE(faulting.join());
  // A handle joined, or moved from, has nothing left to join.
  EXPECT_FALSE(faulting.join());
}

TEST(Thread, OwnsABodyThatOnlyMovesAndDropsItWhenDone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  Thread writer = Thread::start("writer", 0, [fd = std::move(write_end)] { (void)!::write(fd.get(), "x", 1); });
  EXPECT_FALSE(writer.join());
  // The body's descriptor is closed with the body, so the reader sees the end after the byte.
  char got[2] = {};
  EXPECT_EQ(::read(read_end.get(), got, sizeof got), 1);
  EXPECT_EQ(::read(read_end.get(), got, sizeof got), 0);
}

TEST(Thread, ADetachedThreadRunsToItsEnd) {
  struct Flags {
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
  };
  const auto flags = std::make_shared<Flags>();
  {
    Thread thread = Thread::start("detached", 0, [flags] {
      while (!flags->release) ::usleep(1000);
      flags->ran = true;
    });
  }  // the handle goes first; the thread runs on
  flags->release = true;
  EXPECT_TRUE(test::eventually([&] { return flags->ran.load(); }));
}

}  // namespace
}  // namespace zorvane::util
