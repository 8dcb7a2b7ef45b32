#include "agent_fixture.hpp"
#include "provider/kimi/kimi_agent.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace zorvane::provider::kimi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stop hook counts each end of a turn in autoloop_fires and never blocks it.
TEST(KimiHook, CountsTurnsWithoutBlocking) {
  test::AgentFolder folder;
  KimiAgent().configure_auto_continue(folder.context());
  const fs::path hook = folder.root() / "home" / ".kimi-code" / "stop_hook.py";
  // The first input holds a non-ASCII character so the saved copy can be checked for escaping; the
  // second must not make the hook fail.
  for (const std::string& input : {std::string(R"({"session_id": "k-1", "x": "é"})"), std::string("not json")}) {
    util::Command command(hook);
    command.env("ZORVANE_KIMI_LOG_DIR", (folder.root() / "logs").string())
        .set_stdin(util::Stdio::piped())
        .set_stdout(util::Stdio::piped())
        .set_stderr(util::Stdio::piped());
    util::Child child = command.spawn();
    util::write_all(child.stdin_pipe().get(), input);
    const util::Output out = child.wait_with_output_within(30s);
    EXPECT_TRUE(out.status.success()) << out.stderr_data;
    EXPECT_EQ(out.stdout_data, "");
  }
  EXPECT_EQ(zorvane::test::read_file(folder.root() / "logs" / "stop.k-1.json"),
            "{\"session_id\": \"k-1\", \"x\": \"\\u00e9\"}\n");
  const std::string fires = zorvane::test::read_file(folder.root() / "logs" / "autoloop_fires");
  // One line per run, in run order: seconds with exactly three decimals, a space, then the session
  // id, which is empty for the input that was not JSON.
  EXPECT_TRUE(std::regex_match(fires, std::regex("[0-9]+\\.[0-9]{3} k-1\n[0-9]+\\.[0-9]{3} \n"))) << fires;
}

}  // namespace
}  // namespace zorvane::provider::kimi
