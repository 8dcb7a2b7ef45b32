/*
 * Forks two processes that write to one journal session at once. Each rewrites its own source file
 * with one more uuid line per round and calls observe_jsonl on it. The parent then checks that the
 * session's observation log has one whole line per call, and that the merged transcript has every
 * distinct line exactly once.
 */
#include "provider/transcript/journal.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace zorvane::provider::transcript {
namespace {

namespace fs = std::filesystem;

// Two processes observe one journal at once, each its own growing transcript: no observation
// line and no merged line is lost.
TEST(ObserveJsonl, TwoProcessesLoseNoLine) {
  test::TempDir dir;
  const fs::path journal = dir / "journal";
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (const std::string writer : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports failure only through its exit status, so any exception from observe_jsonl
    // becomes exit code 1 for the parent to check.
    if (pid == 0) {
      std::string content;
      for (int i = 0; i < kRounds; ++i) {
        content += "{\"uuid\":\"" + writer + std::to_string(i) + "\"}\n";
        const fs::path source = dir / (writer + ".jsonl");
        std::ofstream(source) << content;
        try {
          observe_jsonl(source, journal, "shared");
        } catch (...) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream log(journal / "shared" / "observations.jsonl");
  int observations = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.back(), '}');
    ++observations;
  }
  // There are 2 writers × 40 rounds = 80 observation lines. A lost append changes the count, and a
  // torn one leaves a line that does not end in '}'.
  EXPECT_EQ(observations, 2 * kRounds);
  std::set<std::string> merged;
  std::ifstream transcript(journal / "shared.jsonl");
  for (std::string line; std::getline(transcript, line);) EXPECT_TRUE(merged.insert(line).second) << line;
  // Every source line carries a distinct uuid, "a0" to "a39" and "b0" to "b39". Exactly 80
  // distinct merged lines therefore means no line was lost or written twice.
  EXPECT_EQ(merged.size(), 2u * kRounds);
}

}  // namespace
}  // namespace zorvane::provider::transcript
