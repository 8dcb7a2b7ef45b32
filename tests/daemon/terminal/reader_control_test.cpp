#include "daemon/terminal/reader_control.hpp"

#include <gtest/gtest.h>

#include <thread>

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

TEST(ReaderControl, ImportedReaderStartsParked) {
  ReaderControl control(true);
  FakeReader reader(control);
  EXPECT_TRUE(control.wait_ended(seconds(20)));  // returns once the reader has parked
  control.resume();
}

}  // namespace
}  // namespace zorvane::daemon::terminal
