#include "daemon/terminal/reader_control.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvane::daemon::terminal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A reader reduced to its pause point: idle, it looks at the control only when its waker pokes it,
// as the event-loop reader waiting for output does.
class FakeReader {
 public:
  explicit FakeReader(ReaderControl& control) : control_(control) {
    control_.set_waker([this] {
      std::lock_guard lock(mutex_);
      ++pokes_;
      poked_.notify_all();
    });
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        lock.unlock();
        control_.park_if_requested();
        lock.lock();
        poked_.wait(lock, [&] { return pokes_ != seen_ || stop_; });
        if (stop_) break;
        seen_ = pokes_;
      }
      control_.mark_ended();
    });
  }
  ~FakeReader() { finish(); }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    poked_.notify_all();
    if (thread_.joinable()) thread_.join();
    control_.set_waker({});
  }

 private:
  ReaderControl& control_;
  std::mutex mutex_;
  std::condition_variable poked_;
  int pokes_ = 0;
  int seen_ = 0;
  bool stop_ = false;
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

// Readers waiting for output (idle terminals) park as soon as they are asked: the request pokes
// them. Readers asked together park together.
TEST(ReaderControl, PauseWakesReadersWaitingForOutput) {
  std::vector<std::unique_ptr<ReaderControl>> controls;
  std::vector<std::unique_ptr<FakeReader>> readers;
  for (int i = 0; i < 4; ++i) {
    controls.push_back(std::make_unique<ReaderControl>());
    readers.push_back(std::make_unique<FakeReader>(*controls.back()));
  }
  for (const auto& control : controls) control->request_pause();
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (const auto& control : controls) EXPECT_TRUE(control->wait_parked(deadline));
  for (const auto& control : controls) control->resume();
  readers.clear();
}

// A replacement asked right after another: the reader may not have looked since the first park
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
