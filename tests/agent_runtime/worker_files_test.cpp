// worker.json as the launcher sees it while the worker writes it.
#include "agent_runtime/worker/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

namespace zorvane::agent_runtime::worker {
namespace {

// The launcher polls for the file and reads it as soon as it is there: it must never find it
// empty or cut short, however the writes and reads interleave.
TEST(WorkerFiles, APollingReaderSeesTheMetadataWholeOrNotAtAll) {
  zorvane::test::TempDir dir;
  const std::filesystem::path file = dir / "worker.json";
  const std::string first(4096, 'a');
  const std::string second(8192, 'b');
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      try {
        const std::string seen = util::read_file(file);
        if (seen != first && seen != second) ++torn;
      } catch (const util::IoError&) {
        // not there yet
      }
    }
  });
  for (int i = 0; i < 300; ++i) write_owner_only(file, i % 2 == 0 ? first : second);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zorvane::agent_runtime::worker
