#include "daemon/terminal/reader_control.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zorvane::daemon::terminal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A reader loop reduced to its pause point.
class FakeReader {
 public:
  explicit FakeReader(ReaderControl& control)
      : thread_([&control, this] {
          while (!stop_.load()) control.park_while_requested();
          control.mark_ended();
        }) {}
  ~FakeReader() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ReaderControl, PauseWaitsForTheReaderToParkAndResumeLetsItGo) {
  ReaderControl control;
  FakeReader reader(control);
  EXPECT_TRUE(control.pause(seconds(20)));
  EXPECT_TRUE(control.wait_ended(seconds(20)));  // parked: nothing left to wait for
  control.resume();
  EXPECT_FALSE(control.pause_requested());
  reader.finish();
  EXPECT_TRUE(control.wait_ended(seconds(20)));
}

TEST(ReaderControl, PauseTimesOutWhenNoReaderParksAndStaysRequested) {
  ReaderControl control;
  EXPECT_FALSE(control.pause(milliseconds(20)));
  EXPECT_TRUE(control.pause_requested());
  EXPECT_FALSE(control.wait_ended(milliseconds(20)));
}

// Readers waiting for output with no time-out (idle terminals) park as soon as they are asked:
// the request wakes their wait. Readers asked together park together.
TEST(ReaderControl, PauseWakesReadersWaitingForOutput) {
  std::vector<std::unique_ptr<ReaderControl>> controls;
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) {
    controls.push_back(std::make_unique<ReaderControl>());
    readers.emplace_back([&control = *controls.back(), &stop] {
      while (!stop.load()) {
        control.park_while_requested();
        pollfd wake{control.wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, -1) > 0) control.clear_wake();
      }
    });
  }
  for (const auto& control : controls) control->request_pause();
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (const auto& control : controls) EXPECT_TRUE(control->wait_parked(deadline));

  stop.store(true);
  for (const auto& control : controls) {
    control->resume();
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(control->wake_fd(), &one, sizeof one), 8);
  }
  for (std::thread& reader : readers) reader.join();
}

// A replacement asked right after another: the reader may not have woken from the first park
// when the next pause is asked, and it must count as parked (it stays there), not time out.
TEST(ReaderControl, APauseAskedRightAfterAResumeFindsTheReaderParked) {
  ReaderControl control(true);
  FakeReader reader(control);
  ASSERT_TRUE(control.wait_parked(std::chrono::steady_clock::now() + seconds(20)));
  for (int cycle = 0; cycle < 50; ++cycle) {
    control.resume();
    ASSERT_TRUE(control.pause(seconds(20))) << "cycle " << cycle;
  }
  control.resume();
  EXPECT_FALSE(control.wait_ended(milliseconds(20)));  // resumed: neither parked nor ended
}

TEST(ReaderControl, ImportedReaderStartsParked) {
  ReaderControl control(true);
  FakeReader reader(control);
  EXPECT_TRUE(control.wait_ended(seconds(20)));  // returns once the reader has parked
  control.resume();
}

}  // namespace
}  // namespace zorvane::daemon::terminal
