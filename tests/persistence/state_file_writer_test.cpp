/*
 * Tests for StateFileWriter over a string-to-int map. The writer stages values, writes them to a
 * JSON file on a blocking executor, and lets callers wait for a ticket as a coroutine. The fixture
 * runs those waits on a one-thread loop pool and gives the writer a separate one-thread blocking
 * pool, so a test can occupy the blocking thread to hold writes back. The tests check that queued
 * values collapse into the newest one, that each wait ends with the newest value on disk, and that
 * a failed write is reported until a later write succeeds.
 */
#include "persistence/state_file_writer.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

namespace zorvane::persistence {
namespace {

namespace asio = boost::asio;
using Values = std::map<std::string, int>;
using Writer = StateFileWriter<Values>;

class StateFileWriterTest : public ::testing::Test {
 protected:
  // Waits for the write of `ticket` on a loop thread, as the daemon does.
  void written(Writer& writer, Writer::Ticket ticket) {
    // co_spawn with use_future lets the synchronous test block on the coroutine. get rethrows any
    // exception the wait ended with, such as IoError.
    auto done = asio::co_spawn(loop, writer.written(ticket), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
  }
  Values saved() { return *read_json<Values>(path); }

  zorvane::test::TempDir dir;
  std::filesystem::path path = dir / "state.json";
  asio::thread_pool loop{1};
  asio::thread_pool blocking{1};
};

TEST_F(StateFileWriterTest, ValuesStagedWhileTheDiskIsBusyLandAsTheNewestOne) {
  Writer writer(path, blocking.get_executor());
  // The one blocking thread is taken: nothing is written until it is let go.
  std::promise<void> release;
  // This task holds the only blocking thread until release is set, so all 100 stage calls finish
  // before any write can start.
  asio::post(blocking, [busy = release.get_future().share()] { busy.wait(); });
  const Writer::Ticket first = writer.stage({{"n", 1}});
  Writer::Ticket last = first;
  for (int n = 2; n <= 100; ++n) last = writer.stage({{"n", n}});
  // Each stage call returns a larger ticket than the one before.
  EXPECT_GT(last, first);
  release.set_value();

  written(writer, first);
  EXPECT_EQ(saved(), (Values{{"n", 100}})) << "the first wait is answered by the write of the newest value";
  written(writer, last);
  EXPECT_FALSE(writer.failure());
}

TEST_F(StateFileWriterTest, EveryWaitEndsWithTheNewestValueOnDisk) {
  Writer writer(path, blocking.get_executor());
  Writer::Ticket ticket = 0;
  for (int n = 1; n <= 50; ++n) {
    ticket = writer.stage({{"n", n}});
    if (n % 7 == 0) {
      written(writer, ticket);
      EXPECT_EQ(saved(), (Values{{"n", n}}));
    }
  }
  written(writer, ticket);
  EXPECT_EQ(saved(), (Values{{"n", 50}}));
  EXPECT_EQ(writer.last_staged(), ticket);
}

TEST_F(StateFileWriterTest, AFailedWriteIsThrownToItsWaitersUntilALaterOneSucceeds) {
  // A directory where the file should go.
  std::filesystem::create_directories(path);
  Writer writer(path, blocking.get_executor());
  const Writer::Ticket failed = writer.stage({{"n", 1}});
  // The path is a directory, so the write fails: the waiter receives IoError and failure() holds a
  // non-empty message.
  EXPECT_THROW(written(writer, failed), util::IoError);
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_FALSE(writer.failure()->empty());

  std::filesystem::remove(path);
  written(writer, writer.stage({{"n", 2}}));
  // A later successful write clears the recorded failure.
  EXPECT_FALSE(writer.failure());
  EXPECT_EQ(saved(), (Values{{"n", 2}}));
}

}  // namespace
}  // namespace zorvane::persistence
