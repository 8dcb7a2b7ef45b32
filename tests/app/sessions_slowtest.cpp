// The 30-second bounds of sessions, through the real `zorvane app`: a child that never answers is
// listed not ready after the readiness wait, and a forwarded request to a silent child fails.

#include "app_client.hpp"
#include "test_support/build_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zorvane::test {
namespace {

using json = nlohmann::json;

TEST(SessionsSlow, ASilentChildIsListedNotReadyAndItsControlsFailAfterTheBound) {
  TempDir dir;
  const std::string script = (source_dir() / "tests/app/stand_ins/replay_child.py").string();
  write_file(dir / "root/silent.replay.toml",
             "recording = \"s.bin\"\ncommand = [\"env\", \"STANDIN_SILENT=1\", \"python3\", \"" + script + "\"]\n");
  write_file(dir / "root/s.bin", "");
  AppProcess app({(dir / "root").string(), "--no-open"},
                 {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}, {"STANDIN_DIR", dir.path().string()}});
  ASSERT_TRUE(app.started()) << app.err();
  HttpAnswer opened = http_call("127.0.0.1", app.port(),
                                {.method = "POST",
                                 .target = "/api/recordings/open",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"source":"silent.replay.toml"})"});
  ASSERT_EQ(opened.result_int(), 200) << opened.body();
  const json info = json::parse(opened.body());
  EXPECT_EQ(info["ready"], false);
  HttpAnswer listed = http_call("127.0.0.1", app.port(), {.target = "/api/sessions"});
  EXPECT_EQ(json::parse(listed.body()).size(), 1u);
  HttpAnswer control =
      http_call("127.0.0.1", app.port(), {.target = "/sessions/" + info["id"].get<std::string>() + "/replay/info"});
  EXPECT_EQ(control.result_int(), 502);
  EXPECT_TRUE(control.body().starts_with(R"({"error":"world request failed: )")) << control.body();
}

}  // namespace
}  // namespace zorvane::test
