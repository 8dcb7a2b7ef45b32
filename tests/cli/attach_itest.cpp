// `terminal` and `attach` from a real pseudo-terminal: how an attach session's end is reported.

#include "user_world.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

class AttachFromATerminal : public testing::Test {
 protected:
  util::Command command(const std::vector<std::string>& args) { return world_.command(args); }

  // Runs the command on a fresh pseudo-terminal; `keys` are typed once `ready` shows on it.
  // Yields everything the terminal showed and the exit status.
  std::pair<std::string, int> on_terminal(const std::vector<std::string>& args, const std::string& ready,
                                          const std::string& keys) {
    test::PtyRun run(command(args));
    if (!keys.empty()) {
      // The terminal is raw (pending input flushed) before `ready` shows: keys typed now are kept.
      EXPECT_TRUE(run.shows(ready, 30s)) << run.output();
      run.type(keys);
    }
    const std::optional<int> status = run.wait_exit(30s);
    EXPECT_TRUE(status.has_value()) << "the command did not end; it showed: " << run.output();
    return {run.output(), status.value_or(-1)};
  }

  test::UserWorld world_;
};

TEST_F(AttachFromATerminal, DetachingSaysDetachedAndKeepsTheTerminal) {
  const util::Output started = command({"terminal", "--detach", "--name", "keep"}).output();
  ASSERT_EQ(started.status.code(), 0) << started.stderr_data;
  // The alternate screen is entered before the prefix key is read; Ctrl+B d detaches.
  const auto [shown, status] = on_terminal({"attach", "keep"}, "\x1b[?1049h",
                                           "\x02"
                                           "d");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("\r\ndetached\r\n"), std::string::npos) << shown;
  const util::Output listed = command({"list"}).output();
  EXPECT_NE(listed.stdout_data.find("keep"), std::string::npos) << listed.stdout_data;
}

TEST_F(AttachFromATerminal, AnEndedProgramEndsTheSession) {
  // The program outlives the attach, however busy the machine.
  const auto [shown, status] = on_terminal({"terminal", "--", "sh", "-c", "sleep 3"}, "", "");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("\r\nterminal session ended\r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace zorvane
